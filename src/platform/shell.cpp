#include <algorithm>

#include "platform/shell.h"

namespace lagwell::platform::shell {

std::pair<int, int> windowSize(int monitorWidth, int monitorHeight) {
  const int w = monitorWidth > 0 ? std::min(monitorWidth * 92 / 100, 1280) : 1280;
  const int h = monitorHeight > 0 ? std::min(monitorHeight * 88 / 100, 860) : 860;
  return {w, h};
}

}  // namespace lagwell::platform::shell
