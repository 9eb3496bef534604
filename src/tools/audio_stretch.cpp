#include "tools/audio_stretch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "media/adts.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

// FFmpeg's AAC encoder puts one frame of priming before the first input.
constexpr int64_t kEncoderPrimingFrames = 1;
// About 25 s of 160 kb/s: far more than a live stream ever waits with, so
// only an ffmpeg that is stuck fills it.
constexpr size_t kMaxQueuedBytes = 512 * 1024;
// atempo is told its tempo in six decimals.
constexpr double kTempoScale = 1e6;

std::vector<std::string> ffmpegArgs(const AacFormat& f, int bitRate, double tempo) {
  return {"-hide_banner", "-nostats", "-loglevel", "error",
          // A damaged frame ends the stretch instead of leaving a gap in it.
          "-xerror",
          // Start on the first frame: ADTS headers say all there is to know.
          // (-fflags nobuffer would drop the frames read while probing.)
          "-probesize", "32", "-analyzeduration", "0", "-f", "aac", "-i", "pipe:0", "-af",
          fmt::format("atempo={:.6f}", tempo), "-c:a", "aac", "-b:a", std::to_string(bitRate), "-ar",
          std::to_string(f.sampleRate), "-ac", std::to_string(f.channels),
          // Each frame out as soon as it is encoded.
          "-flush_packets", "1", "-f", "adts", "pipe:4"};
}

}  // namespace

Result<std::unique_ptr<AudioStretch>> AudioStretch::start(const Options& opt, const Context& ctx) {
  auto f = readAacConfig(opt.config);
  if (!f) return Error::wrap("audio stretch", f.error());
  if (auto st = checkAdtsFormat(*f); !st) return Error::wrap("audio stretch", st.error());
  if (!(opt.tempo >= kMinTempo && opt.tempo <= kMaxTempo))
    return errorf("audio stretch: a tempo of {} (from {} to {})", opt.tempo, kMinTempo, kMaxTempo);
  if (opt.bitRate <= 0) return errorf("audio stretch: a bit rate of {}", opt.bitRate);

  std::unique_ptr<AudioStretch> s(new AudioStretch());
  s->format_ = *f;
  // The tempo as ffmpeg is told it, so the owed samples are what it makes.
  s->tempo_ = std::round(opt.tempo * kTempoScale) / kTempoScale;
  s->readCtx_ = ctx.child();
  {
    MutexLock lock(s->mu_);
    s->primingLeft_ = kEncoderPrimingFrames;
  }
  // At normal priority, as the recorder: what it makes is the live stream.
  auto p = pipedFfmpeg(ctx, ffmpegArgs(*f, opt.bitRate, s->tempo_));
  if (!p) return Error::wrap("audio stretch", p.error());
  s->proc_ = std::move(*p);
  s->writer_ = std::thread([raw = s.get()] { raw->writeLoop(); });
  s->reader_ = std::thread([raw = s.get()] { raw->readLoop(); });
  return s;
}

AudioStretch::~AudioStretch() {
  if (proc_) proc_->kill();
  readCtx_.cancel();
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notifyAll();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

Status AudioStretch::push(Body frame) {
  Frame adts;
  adts.reserve(frame.size() + kAdtsHeaderSize);
  if (auto st = appendAdts(adts, format_, frame); !st) return Error::wrap("audio stretch", st.error());
  {
    MutexLock lock(mu_);
    if (failure_) return *failure_;
    if (outputEnded_) return Error("audio stretch: ffmpeg ended before its input did");
    if (inputClosed_) return Error("audio stretch: a frame after finish");
    if (queuedBytes_ + adts.size() > kMaxQueuedBytes)
      return errorf("audio stretch: ffmpeg is {} frames behind", toWrite_.size());
    queuedBytes_ += adts.size();
    toWrite_.push_back(std::move(adts));
    framesIn_++;
  }
  cv_.notifyAll();
  return {};
}

std::vector<AudioStretch::Frame> AudioStretch::take() {
  MutexLock lock(mu_);
  std::vector<Frame> out;
  out.swap(ready_);
  framesOut_ += static_cast<int64_t>(out.size());
  return out;
}

bool AudioStretch::waitReady(Clock::time_point until) {
  MutexLock lock(mu_);
  while (ready_.empty() && !outputEnded_ && cv_.waitUntil(lock, until)) {
  }
  return !ready_.empty();
}

int64_t AudioStretch::inputSamples() const {
  MutexLock lock(mu_);
  return framesIn_ * kAacFrameSamples;
}

int64_t AudioStretch::outputSamplesOwed() const { return std::llround(static_cast<double>(inputSamples()) / tempo_); }

Result<std::vector<AudioStretch::Frame>> AudioStretch::finish(Clock::duration timeout) {
  const auto until = Clock::now() + timeout;
  bool late = false;
  {
    MutexLock lock(mu_);
    inputClosed_ = true;
    cv_.notifyAll();
    while (!outputEnded_) {
      if (!late && !cv_.waitUntil(lock, until)) {
        late = true;
        lock.unlock();
        proc_->kill();
        lock.lock();
      } else if (late) {
        cv_.wait(lock);
      }
    }
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  MutexLock lock(mu_);
  if (late)
    return errorf("audio stretch: ffmpeg did not finish within {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (failure_) return *failure_;
  std::vector<Frame> out;
  out.swap(ready_);
  const int64_t owed =
      (std::llround(static_cast<double>(framesIn_ * kAacFrameSamples) / tempo_) + kAacFrameSamples - 1) /
      kAacFrameSamples;
  out.resize(static_cast<size_t>(std::clamp<int64_t>(owed - framesOut_, 0, static_cast<int64_t>(out.size()))));
  framesOut_ += static_cast<int64_t>(out.size());
  return out;
}

void AudioStretch::writeLoop() {
  for (;;) {
    std::deque<Frame> batch;
    {
      MutexLock lock(mu_);
      while (toWrite_.empty() && !inputClosed_ && !stopping_) cv_.wait(lock);
      if (stopping_) return;
      if (toWrite_.empty()) break;  // closed, and all written
      batch.swap(toWrite_);
      queuedBytes_ = 0;
    }
    for (const Frame& f : batch) {
      // A pipe full for long means ffmpeg is stuck; the queue behind says so.
      if (auto st = proc_->write(f); !st) {
        // ffmpeg's end tells why better than the broken pipe does.
        proc_->closeStdin();
        return;
      }
    }
  }
  proc_->closeStdin();
}

void AudioStretch::readLoop() {
  AdtsReader adts;
  std::vector<uint8_t> buf(16384);
  std::vector<Frame> frames;
  Status st;
  for (;;) {
    auto n = proc_->receiveDevtools(buf, readCtx_);
    if (!n) {
      st = Error::wrap("audio stretch: read ffmpeg's output", n.error());
      break;
    }
    if (*n == 0) break;
    frames.clear();
    if (auto fed = adts.feed(std::span(buf.data(), *n), frames); !fed) {
      st = Error::wrap("audio stretch: ffmpeg's output", fed.error());
      proc_->kill();
      break;
    }
    if (frames.empty()) continue;
    {
      MutexLock lock(mu_);
      for (auto& f : frames) {
        if (primingLeft_ > 0) {
          primingLeft_--;
          continue;
        }
        ready_.push_back(std::move(f));
      }
    }
    cv_.notifyAll();
  }
  if (st) st = outcome();
  {
    MutexLock lock(mu_);
    if (!st && !failure_) failure_ = st.error();
    outputEnded_ = true;
  }
  cv_.notifyAll();
}

Status AudioStretch::outcome() {
  // Its output closed: ffmpeg is ending, or a child of its kept nothing open.
  const Status exit = proc_->wait();
  if (!exit) return ffmpegEnded("audio stretch", *proc_, exit.error());
  MutexLock lock(mu_);
  if (!inputClosed_) return Error("audio stretch: ffmpeg ended before its input did");
  return {};
}

}  // namespace lagwell::relay
