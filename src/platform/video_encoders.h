// The video encoders this system may have, in FFmpeg's names, in the order
// the delay screen tries them: the graphics makers' own first, then what
// the system offers, software last. One that a computer lacks fails and the
// next is tried.
#pragma once

#include <string>
#include <vector>

namespace lagwell::platform {

// For an FFmpeg codec name ("h264", "hevc", "av1"); empty for any other.
const std::vector<std::string>& videoEncoders(const std::string& codec);

// False when a hardware encoder's driver is plainly not there, so it can
// only fail: some fail only after ffmpeg has set up its whole filter graph,
// half a second each. True for the others, which are tried.
bool videoEncoderMayWork(const std::string& encoder);

}  // namespace lagwell::platform
