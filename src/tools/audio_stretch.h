// One audio track played slower or faster with its pitch kept: the carried
// ffmpeg decodes the track's AAC, stretches it with atempo and encodes it
// again in the same format, streaming, so a real-time send loop can enter or
// leave a delay by feeding it frames as they come.
//
// The timeline: the output begins where the first frame pushed begins, and
// input sample n comes out at sample n / tempo, within 5 ms (atempo places
// its pieces where they match best, and a sound's onset is heard up to half
// its 2048-sample window early). The encoder's priming (the 1024 samples
// FFmpeg's AAC encoder puts first) is dropped, so output frame k carries
// output samples [1024 k, 1024 (k + 1)): a frame stamped at the stretch's
// start plus k frames' duration plays what belongs there. After finish the
// frames come to outputSamplesOwed() within a frame, never more than it
// rounded up to a whole frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "media/codec_config.h"
#include "media/flv.h"
#include "platform/process.h"

namespace lagwell::relay {

// How much slower (below 1) or faster a stretch may play: atempo keeps
// the sound natural well beyond this, the delay needs no more.
inline constexpr double kMinTempo = 0.75;
inline constexpr double kMaxTempo = 1.34;
inline constexpr int kAacFrameSamples = 1024;

class AudioStretch {
 public:
  using Clock = std::chrono::steady_clock;
  using Frame = std::vector<uint8_t>;  // raw AAC, as an FLV body holds it after its prefix

  struct Options {
    Body config;       // the track's AAC configuration, after the sequence header's prefix
    int bitRate = 0;   // bits per second to encode at
    double tempo = 1;  // 0.93 plays 7 % slower
  };

  // Starts ffmpeg for one stretch; it is killed when ctx ends.
  static Result<std::unique_ptr<AudioStretch>> start(const Options& opt, const Context& ctx);
  // Kills ffmpeg if it still runs.
  ~AudioStretch();
  AudioStretch(const AudioStretch&) = delete;
  AudioStretch& operator=(const AudioStretch&) = delete;

  // Queues one raw frame for ffmpeg without waiting for its pipe; fails
  // once ffmpeg has ended or is stuck (far behind).
  Status push(Body frame);
  // The frames ready so far, in order; never waits.
  std::vector<Frame> take();
  // Waits until a frame is ready, ffmpeg has ended, or until; true when a
  // frame is ready.
  bool waitReady(Clock::time_point until);

  int64_t inputSamples() const;
  // The output samples the input so far comes to: inputSamples() / tempo.
  int64_t outputSamplesOwed() const;
  const AacFormat& format() const { return format_; }

  // Ends the input and returns the frames not taken yet, ffmpeg's last ones
  // among them, once ffmpeg has ended (killed after timeout).
  Result<std::vector<Frame>> finish(Clock::duration timeout = std::chrono::seconds(10));

  void killForTest() { proc_->kill(); }

 private:
  AudioStretch() = default;
  void writeLoop();
  void readLoop();
  // Why ffmpeg's output ended: its exit and the last thing it said.
  Status outcome();

  AacFormat format_;
  double tempo_ = 1;
  std::unique_ptr<platform::Process> proc_;
  Context readCtx_;  // cancelled to stop the reader

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Frame> toWrite_ GUARDED_BY(mu_);  // in ADTS
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool inputClosed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  int64_t framesIn_ GUARDED_BY(mu_) = 0;
  int64_t primingLeft_ GUARDED_BY(mu_) = 0;
  int64_t framesOut_ GUARDED_BY(mu_) = 0;  // handed to the caller
  std::vector<Frame> ready_ GUARDED_BY(mu_);
  bool outputEnded_ GUARDED_BY(mu_) = false;
  std::optional<Error> failure_ GUARDED_BY(mu_);

  std::thread writer_, reader_;
};

}  // namespace lagwell::relay
