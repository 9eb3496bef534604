// Resource limits of the process.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace lagwell::platform {

struct OpenFileLimit {
  uint64_t before = 0;
  uint64_t now = 0;
};

// Raises the soft limit on open descriptors to the hard one. Every connection
// holds a socket, and a desktop session's usual soft limit of 1024 runs out
// under a flood of idle connections long before the hard limit would.
Result<OpenFileLimit> raiseOpenFileLimit();

}  // namespace lagwell::platform
