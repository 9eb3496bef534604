#include "platform/browsers.h"

#include "base/path.h"
#include "platform/file.h"

namespace lagwell::platform {

std::optional<std::string> firstBrowser(const std::vector<std::string>& search) {
  for (const auto& b : search) {
    if (isExecutable(pathFromUtf8(b))) return b;
  }
  return std::nullopt;
}

}  // namespace lagwell::platform
