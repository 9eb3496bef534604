#include "base/version.h"

#ifndef LAGWELL_VERSION
#define LAGWELL_VERSION "dev"
#endif

namespace lagwell {

const char* version() { return LAGWELL_VERSION; }

}  // namespace lagwell
