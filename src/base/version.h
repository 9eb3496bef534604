#pragma once

namespace lagwell {

// This build's version text ("dev" for a build without a release version).
const char* version();

}  // namespace lagwell
