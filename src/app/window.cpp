#include "app/window.h"

#include <unistd.h>

#include "base/log.h"
#include "platform/desktop.h"

namespace lagwell::app {

void Window::open(std::string_view dest) {
  if (testRun_) return;
  std::string address = page_;
  if (!dest.empty()) address += "#dest=" + std::string(dest);
  if (auto st = platform::openBrowser(address); !st) logf("can't open the browser: {}", st.error().message());
}

void Window::run() {
  for (;;) ::pause();
}

}  // namespace lagwell::app
