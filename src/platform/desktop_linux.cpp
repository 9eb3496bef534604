#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "platform/desktop.h"

extern char** environ;

namespace lagwell::platform {

Status openBrowser(std::string_view address) {
  std::string addr(address);
  char prog[] = "xdg-open";
  char* argv[] = {prog, addr.data(), nullptr};
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); err != 0) {
    return Error::system("xdg-open", std::error_code(err, std::generic_category()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("xdg-open could not open " + addr);
  return {};
}

void allowForeground() {}

}  // namespace lagwell::platform
