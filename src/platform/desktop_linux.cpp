#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/desktop.h"
#include "platform/shell.h"

extern char** environ;

namespace lagwell::platform {

MessageBoxAnswer messageBox(std::string_view title, std::string_view text, unsigned style) {
  fmt::print(stderr, "{}: {}\n", title, text);
  std::fflush(stderr);
  // On a desktop the user sees it too.
  if (shell::started()) {
    if ((style & 0xF) == 0x4) return shell::askYesNo(title, text) ? MessageBoxAnswer::Yes : MessageBoxAnswer::No;
    shell::showError(title, text);
    return MessageBoxAnswer::Ok;
  }
  // Yes/No questions default to No when nobody can answer.
  return (style & 0xF) == 0x4 ? MessageBoxAnswer::No : MessageBoxAnswer::Ok;
}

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

}  // namespace lagwell::platform
