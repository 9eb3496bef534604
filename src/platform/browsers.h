// Where this system keeps the browsers that can draw a page headless
// (Chromium and the browsers built on it), in order of preference: the paths
// to look at, whether a browser is there or not.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lagwell::platform {

std::vector<std::string> headlessBrowsers();

// The first browser of a search list that is there to run.
std::optional<std::string> firstBrowser(const std::vector<std::string>& search = headlessBrowsers());

}  // namespace lagwell::platform
