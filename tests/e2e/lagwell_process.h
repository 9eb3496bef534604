// The real program started as a user would start it, with a home folder of
// the test's own and none of the caller's XDG folders or show request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/support.h"

namespace lagwell::testing {

inline std::unique_ptr<Child> startLagwell(const TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), LAGWELL_BINARY);
  return std::make_unique<Child>(args, home.path(),
                                 std::map<std::string, std::optional<std::string>>{
                                     {"HOME", home.path().string()},
                                     {"XDG_CONFIG_HOME", std::nullopt},
                                     {"XDG_CACHE_HOME", std::nullopt},
                                     {"LAGWELL_SHOW", std::nullopt},
                                 });
}

}  // namespace lagwell::testing
