// Media messages as a publisher would send them, for tests that feed the
// relay by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "base/duration.h"
#include "rtmp/message.h"

namespace lagwell::testing {

inline rtmp::RawMedia mediaMessage(uint8_t type, std::vector<uint8_t> body, Duration ts = {}) {
  rtmp::RawMedia m;
  m.type = type;
  m.timestamp = ts;
  m.messageStreamId = 1;
  m.body = SharedBytes::from(body);
  return m;
}

}  // namespace lagwell::testing
