#include <fmt/format.h>

#include <cstdio>

#include "platform/desktop.h"
#include "platform/shell.h"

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

}  // namespace lagwell::platform
