#include "update/release_server.h"

#include "base/url.h"

// Defined by the build (the LAGWELL_RELEASE_* variables; the keys come from
// the release keys file).
#ifndef LAGWELL_RELEASE_MANIFEST
#error "LAGWELL_RELEASE_MANIFEST is set by the build"
#endif

namespace lagwell::update {

std::string releaseManifest() { return LAGWELL_RELEASE_MANIFEST; }
std::string releasePage() { return LAGWELL_RELEASE_PAGE; }

std::string releaseHost() {
  auto u = parseUrl(releaseManifest());
  return u ? u->hostname() : std::string();
}

namespace {
// The keys as plain text in the program file, where release.sh finds them
// before it signs anything: the compiler may otherwise build the strings
// below out of instructions and leave no copy to find.
[[gnu::used]] constexpr char kReleaseKeysText[] = "release keys: " LAGWELL_RELEASE_KEY_1 " " LAGWELL_RELEASE_KEY_2;
}  // namespace

std::vector<std::string> releaseKeys() { return {LAGWELL_RELEASE_KEY_1, LAGWELL_RELEASE_KEY_2}; }

}  // namespace lagwell::update
