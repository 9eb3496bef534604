// The delay-screen page photographed by a headless Chromium-family browser,
// once per picture size, for the clips under the spinner.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/browsers.h"

namespace lagwell::relay {

// Draws url at width x height into path with the first browser of the search
// list that is there, its profile in profile: through the browser's
// DevTools pipe, else (a browser that won't be driven) with its own
// screenshot switch.
Status takeScreenshot(const std::string& url, int width, int height, const std::filesystem::path& path,
                      const std::filesystem::path& profile, const Context& ctx = Context(),
                      const std::vector<std::string>& search = platform::headlessBrowsers());

// The two ways, each on its own, for tests that check both.
Status screenshotThroughPipeForTest(const std::string& url, int width, int height, const std::filesystem::path& path,
                                    const std::filesystem::path& profile, const Context& ctx,
                                    const std::vector<std::string>& search);
Status screenshotThroughFlagForTest(const std::string& url, int width, int height, const std::filesystem::path& path,
                                    const std::filesystem::path& profile, const Context& ctx,
                                    const std::vector<std::string>& search);

}  // namespace lagwell::relay
