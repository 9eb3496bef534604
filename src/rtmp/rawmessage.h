// One whole RTMP message, independent of how it was cut into chunks.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/bytes.h"

namespace lagwell::rtmp {

struct RawMessage {
  uint8_t chunkStreamId = 0;
  // The wire carries whole milliseconds.
  std::chrono::nanoseconds timestamp{0};
  uint8_t type = 0;
  // The four message-stream-id bytes of a type 0 header, most significant
  // first: message stream 1 is 0x01000000 here.
  uint32_t messageStreamId = 0;
  SharedBytes body;
};

}  // namespace lagwell::rtmp
