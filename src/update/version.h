// Release version numbers: "major.minor.patch", optionally after a "v".
#pragma once

#include <optional>
#include <string_view>

namespace lagwell::update {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Each part is a decimal number without sign or leading zeros ("0" itself is
// fine); anything else does not parse.
std::optional<Version> parseVersion(std::string_view text);
// a is a later release than b; false when either does not parse.
bool newer(std::string_view a, std::string_view b);

}  // namespace lagwell::update
