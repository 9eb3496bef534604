// The delay-screen page photographed by a headless Chromium-family browser,
// once per picture size, for the clips under the spinner.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace lagwell::relay {

// Where a browser may be, tried in this order; only the first one found is
// used.
const std::vector<std::string>& browsers();

// Draws url at width x height into path with a browser of the search list,
// its profile in profile.
Status Screenshot(const std::string& url, int width, int height, const std::filesystem::path& path,
                  const std::filesystem::path& profile, const Context& ctx = Context(),
                  const std::vector<std::string>& search = browsers());

}  // namespace lagwell::relay
