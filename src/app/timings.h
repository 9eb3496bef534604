// The program's own fixed timings, beside the relay's (relay/timings.h).
#pragma once

#include <chrono>

#include "base/duration.h"

namespace lagwell::app {

// An action that ends the program answers its caller first and waits this
// long, so that the answer leaves before the connection goes.
inline constexpr Duration kReplyLeaves = std::chrono::milliseconds(300);
// At the end, the outputs get this long to finish: a platform write may take
// 10 s and ffmpeg 10 s more to finish a file, the two at once.
inline constexpr Duration kShutdownBudget = std::chrono::seconds(15);
// How often a quit that waits for the stream's end looks again.
inline constexpr Duration kQuitWatch = std::chrono::milliseconds(250);
// Once OBS has gone, the outputs get the delay in force and this much more
// (a reconnect, a platform slow to answer) before the program ends anyway.
inline constexpr Duration kPlayOutGrace = std::chrono::seconds(60);

}  // namespace lagwell::app
