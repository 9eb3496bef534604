// Where this system keeps the browsers that can draw a page headless
// (Chromium and the browsers built on it), in order of preference: the paths
// to look at, whether a browser is there or not.
#pragma once

#include <string>
#include <vector>

namespace lagwell::platform {

std::vector<std::string> headlessBrowsers();

}  // namespace lagwell::platform
