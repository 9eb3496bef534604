#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pid.h"

namespace lagwell::platform {

int64_t currentProcessId() { return ::getpid(); }

bool processRunning(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void killProcess(int64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace lagwell::platform
