#include "relay/timings.h"

namespace lagwell::relay {

Timings& timings() {
  static Timings t;
  return t;
}

}  // namespace lagwell::relay
