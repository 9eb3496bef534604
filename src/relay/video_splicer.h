// What the timeline asks of a splicer when the stream resumes after the
// delay screen: the rest of a video track's key-frame interval, from the
// first frame viewers have not seen, encoded again as an interval of its
// own, so nothing before the next key frame is lost or shown twice.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/duration.h"
#include "base/error.h"
#include "slate/slate.h"

namespace lagwell::relay {

class VideoSplicer {
 public:
  virtual ~VideoSplicer() = default;
  // The interval's sequence start, then its frames in decoding order from
  // its key frame, with decoding times from the key frame's; single-track
  // bodies.
  virtual Status push(const SharedBytes& body, Duration dts) = 0;
  // The interval ended: the rest comes out.
  virtual void close() = 0;
  // The sequence start the new frames need, once known; empty before.
  virtual SharedBytes config() const = 0;
  // The frames made so far and not taken yet, in presentation order; the
  // first is a key frame. Never waits.
  virtual std::vector<SharedBytes> take() = 0;
  virtual std::optional<Error> failure() const = 0;
};

// The carried ffmpeg re-encoding the frames shown from `from` on (the
// interval's own time), with the stream's look (p, its probe) and at about
// its bit rate.
Result<std::unique_ptr<VideoSplicer>> startVideoSplicer(const Props& p, int bitRate, Duration from, const Context& ctx);

}  // namespace lagwell::relay
