// The video encoders this system may have, in FFmpeg's names, in the order
// the delay screen tries them: the graphics makers' own first, then what
// the system offers, software last. One that a computer lacks fails at once
// and the next is tried.
#pragma once

#include <string>
#include <vector>

namespace lagwell::platform {

// For an FFmpeg codec name ("h264", "hevc", "av1"); empty for any other.
const std::vector<std::string>& videoEncoders(const std::string& codec);

}  // namespace lagwell::platform
