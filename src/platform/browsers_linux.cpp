#include "platform/browsers.h"

namespace lagwell::platform {

std::vector<std::string> headlessBrowsers() {
  return {
      "/usr/bin/chromium",
      "/usr/bin/google-chrome",
      "/usr/bin/google-chrome-stable",
      "/opt/google/chrome/chrome",
      "/usr/bin/microsoft-edge",
      "/usr/bin/microsoft-edge-stable",
      "/opt/microsoft/msedge/msedge",
      "/usr/bin/chromium-browser",
      "/snap/bin/chromium",
  };
}

}  // namespace lagwell::platform
