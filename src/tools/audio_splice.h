// Joins a stretched audio track back to the stream's own audio without a
// click. Where a stretch ends, its last frame and the stream's next one
// would not overlap as frames of one encoder do (the stretch places its
// pieces within a few milliseconds, and its encoder pads its last frame):
// so both sides are decoded, crossfaded over one frame and encoded again,
// the encoder primed on real signal at both ends, so that each frame it
// makes overlaps its neighbours in the stream as theirs would.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "media/flv.h"

namespace lagwell::relay {

// Frames of each side the splice takes.
inline constexpr size_t kSpliceStretched = 3;
inline constexpr size_t kSpliceOwn = 4;

// Where the crossfade ends in the stretch's last frame, from the samples the
// stretch owed and the frames it made: what the frame holds before its
// encoder's padding, less the stretch's placing of its pieces (5 ms). When
// that is little the frame is left out (`dropLast`) and the crossfade takes
// the whole frame before it.
struct SpliceFade {
  int fade = 0;
  bool dropLast = false;
};
SpliceFade spliceFade(int64_t owed, int64_t frames);

// stretched: the last three stretched frames (the last one not sent yet).
// own: the stream's own frames, the last two the stretch took in and the two
// that follow. Both raw AAC of the track's configuration `config`. The
// crossfade takes the first `fade` samples of the last stretched frame (up to
// a frame: what it holds before its encoder's padding). Returns
// two frames: one in place of the last stretched frame (the crossfade into
// the stream's own audio) and one in place of own[2]; own[3] then follows as
// it came.
Result<std::vector<std::vector<uint8_t>>> spliceAudio(Body config, int bitRate,
                                                      const std::vector<std::vector<uint8_t>>& stretched,
                                                      const std::vector<std::vector<uint8_t>>& own, int fade,
                                                      const Context& ctx);

}  // namespace lagwell::relay
