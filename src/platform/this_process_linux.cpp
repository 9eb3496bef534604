#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/this_process.h"

namespace lagwell::platform {

void exitNow(int status) { ::_exit(status); }

void waitForever() {
  for (;;) ::pause();
}

bool runsAsAdministrator() { return ::geteuid() == 0; }

// On Linux a thread's nice value is its own, set through its thread id.
void lowerThreadPriority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

const std::string_view kSystemName = "linux";

void setEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void useBinaryStandardStreams() {}

}  // namespace lagwell::platform
