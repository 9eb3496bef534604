// A program a package manager installed (the Debian package's /usr/bin/lagwell)
// is the package manager's to replace: the updater leaves it alone.
#pragma once

#include <filesystem>
#include <string_view>

namespace lagwell::update {

// What the update section says instead of offering a download.
inline constexpr std::string_view kPackagedText = "Installed from a package: updates come with the package manager.";

// The package leaves a marker in its prefix: <prefix>/bin/lagwell goes with
// <prefix>/lib/lagwell/packaged.
bool installedByPackage(const std::filesystem::path& exe);

}  // namespace lagwell::update
