// Where this system keeps the browsers that can draw a page headless
// (Chromium and the browsers built on it), in order of preference.
#pragma once

#include <string>
#include <vector>

namespace lagwell::platform {

const std::vector<std::string>& headlessBrowsers();

}  // namespace lagwell::platform
