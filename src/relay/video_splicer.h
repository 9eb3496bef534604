// What the timeline asks of a splicer when the stream resumes after the
// delay screen: the rest of a video track's key-frame interval, from the
// first frame viewers have not seen, encoded again as an interval of its
// own, so nothing before the next key frame is lost or shown twice.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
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

// One splice for each interval and cut, however many outputs resume there:
// the first to ask starts it and the others read what it makes. Every output
// pushes the same frames in the same order; the splice takes each once.
class SharedSplices {
 public:
  using StartFn = std::function<Result<std::unique_ptr<VideoSplicer>>()>;
  // The splice of a track's interval from its key frame at `base`, showing
  // from `from` on: the running one, or one start() makes.
  Result<std::unique_ptr<VideoSplicer>> get(int track, Duration base, Duration from, const StartFn& start)
      EXCLUDES(mu_);

 private:
  struct Shared;
  class Reader;
  Mutex mu_;
  std::map<std::tuple<int, int64_t, int64_t>, std::weak_ptr<Shared>> running_ GUARDED_BY(mu_);
};

// The carried ffmpeg re-encoding the frames shown from `from` on (the
// interval's own time), with the stream's look (p, its probe) and at about
// its bit rate.
Result<std::unique_ptr<VideoSplicer>> startVideoSplicer(const Props& p, int bitRate, Duration from, const Context& ctx);

}  // namespace lagwell::relay
