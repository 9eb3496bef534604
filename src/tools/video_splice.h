// The rest of a key-frame interval encoded again, from a given frame on, so
// a stream can resume at that frame instead of at the next key frame: the
// carried ffmpeg decodes the interval from its key frame, drops what comes
// before the first frame wanted and encodes the rest as an interval of its
// own, streaming, while the frames still arrive.
//
// Frames come out in presentation order, one for each frame wanted, without
// reordering; the first is a key frame.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "media/flv.h"
#include "platform/process.h"

namespace lagwell::relay {

class VideoSplice {
 public:
  struct Options {
    // Presentation times (the interval's own, from its key frame's
    // decoding time) before this are decoded but not encoded again.
    Duration from{};
    // The encoder and its settings: ffmpeg's output options before the
    // muxer, "-c:v" first.
    std::vector<std::string> encode;
  };

  // Starts ffmpeg; it is killed when ctx ends.
  static Result<std::unique_ptr<VideoSplice>> start(const Options& opt, const Context& ctx);
  ~VideoSplice();
  VideoSplice(const VideoSplice&) = delete;
  VideoSplice& operator=(const VideoSplice&) = delete;

  // The interval's sequence start first, then its frames in decoding order
  // with their decoding times (single-track bodies, as an FLV file holds
  // them); queued without waiting for the pipe.
  Status push(const SharedBytes& body, Duration dts);
  // No more input: the encoder flushes what it holds.
  void close();
  // The new sequence start, once ffmpeg wrote it.
  SharedBytes config() const;
  // The frames encoded so far and not taken yet, in order; never waits.
  std::vector<SharedBytes> take();
  // Why the splice can't go on, once it can't.
  std::optional<Error> failure() const;
  // ffmpeg wrote its last frame and ended well.
  bool done() const;

 private:
  VideoSplice() = default;
  void writeLoop();
  void readLoop();
  void parse(std::span<const uint8_t> data) REQUIRES(mu_);

  std::unique_ptr<platform::Process> proc_;
  Context readCtx_;

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<uint8_t>> toWrite_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool inputClosed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<uint8_t> partial_ GUARDED_BY(mu_);  // output not parsed yet
  bool headerRead_ GUARDED_BY(mu_) = false;
  SharedBytes config_ GUARDED_BY(mu_);
  std::vector<SharedBytes> ready_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<Error> failure_ GUARDED_BY(mu_);

  std::thread writer_, reader_;
};

}  // namespace lagwell::relay
