// What the relay knows of FLV tag bodies: how a packet is classified for the
// buffer.
#pragma once

#include <cstdint>

namespace lagwell::relay {

// The kind of a buffered packet.
enum kind : uint8_t {
  kindFrame = 0,   // audio frames, video inter frames, anything else
  kindKey = 1,     // a video key frame
  kindConfig = 2,  // a sequence header or start, metadata, or a data message
};

}  // namespace lagwell::relay
