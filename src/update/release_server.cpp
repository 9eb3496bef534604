#include "update/release_server.h"

#include "base/url.h"

// Defined by the build (see the LAGWELL_RELEASE_* cache variables).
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

std::vector<std::string> releaseKeys() { return {LAGWELL_RELEASE_KEY_1, LAGWELL_RELEASE_KEY_2}; }

}  // namespace lagwell::update
