/*
 * Runs ffmpeg as a streaming re-encoder with one thread on each end of it. push wraps bodies in
 * FLV tags and queues them, writeLoop feeds the queue to standard input, and readLoop passes the
 * output to parse, which fills what config and take return. The queues and flags are under mu_,
 * but pipe calls are made without it, so push and take don't wait for ffmpeg.
 */
#include "tools/video_splice.h"

#include <fmt/format.h>

#include "tools/tools.h"

namespace lagwell::relay {
namespace {

// An interval of a high-rate stream is a few MB; only an ffmpeg that is
// stuck lets this much wait for its pipe.
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr size_t kFlvHeaderSize = 13;  // the file header and the first tag size
constexpr size_t kTagHeaderSize = 11;
constexpr uint8_t kFlvVideoOnly = 0x01;

// With `from` at 1.5 s the filter reads trim=start=1.500. The header's duration and file size are
// left out because a pipe can't be sought back to fill them in.
std::vector<std::string> ffmpegArgs(const VideoSplice::Options& o) {
  std::vector<std::string> a = {"-hide_banner", "-nostats", "-loglevel", "error", "-xerror",
                                // The interval's own times, so `from` means what the caller meant.
                                "-copyts",
                                // Start on the first frames: the sequence start says what is needed.
                                "-probesize", "32", "-analyzeduration", "0", "-f", "flv", "-i", "pipe:0", "-vf",
                                fmt::format("trim=start={:.3f}", inSeconds(o.from)),
                                // One frame out for each kept, none doubled or dropped.
                                "-fps_mode", "passthrough", "-an"};
  a.insert(a.end(), o.encode.begin(), o.encode.end());
  a.insert(a.end(), {"-flush_packets", "1", "-flvflags", "no_duration_filesize", "-f", "flv", "pipe:4"});
  return a;
}

}  // namespace

Result<std::unique_ptr<VideoSplice>> VideoSplice::start(const Options& opt, const Context& ctx) {
  if (opt.encode.empty()) return Error("video splice: no encoder");
  std::unique_ptr<VideoSplice> s(new VideoSplice());
  s->readCtx_ = ctx.child();
  auto p = pipedFfmpeg(ctx, ffmpegArgs(opt));
  if (!p) return Error::wrap("video splice", p.error());
  s->proc_ = std::move(*p);
  {
    MutexLock lock(s->mu_);
    // ffmpeg needs the file header before any tag: 9 bytes, then a first tag size of zero in 4.
    // Queued before the writer starts, it stays ahead of whatever push adds.
    s->toWrite_.push_back({'F', 'L', 'V', 1, kFlvVideoOnly, 0, 0, 0, 9, 0, 0, 0, 0});
  }
  // The threads keep a bare pointer, which holds because the object doesn't move and its
  // destructor joins them.
  s->writer_ = std::thread([raw = s.get()] { raw->writeLoop(); });
  s->reader_ = std::thread([raw = s.get()] { raw->readLoop(); });
  return s;
}

// The kill ends a write blocked on a full pipe and the cancel ends a pending read; without them
// the joins could wait forever. proc_ is null when the start failed.
VideoSplice::~VideoSplice() {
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

Status VideoSplice::push(const SharedBytes& body, Duration dts) {
  std::vector<uint8_t> tag;
  tag.reserve(kTagHeaderSize + body.size() + 4);
  appendTag(tag, rtmp::kTypeVideo, dts, body.span());
  {
    MutexLock lock(mu_);
    if (failure_) return *failure_;
    if (ended_) return Error("video splice: ffmpeg ended before its input did");
    if (inputClosed_) return Error("video splice: a frame after the end");
    if (queuedBytes_ + tag.size() > kMaxQueuedBytes) return Error("video splice: ffmpeg is stuck");
    queuedBytes_ += tag.size();
    toWrite_.push_back(std::move(tag));
  }
  cv_.notifyAll();
  return {};
}

// writeLoop still writes what is queued, and only then closes standard input, which tells ffmpeg
// of the end.
void VideoSplice::close() {
  {
    MutexLock lock(mu_);
    inputClosed_ = true;
  }
  cv_.notifyAll();
}

SharedBytes VideoSplice::config() const {
  MutexLock lock(mu_);
  return config_;
}

std::vector<SharedBytes> VideoSplice::take() {
  MutexLock lock(mu_);
  std::vector<SharedBytes> out;
  out.swap(ready_);
  return out;
}

std::optional<Error> VideoSplice::failure() const {
  MutexLock lock(mu_);
  return failure_;
}

// ended_ is set after the last parse, so a take() made once this is true gets all the frames that
// are left.
bool VideoSplice::done() const {
  MutexLock lock(mu_);
  return ended_ && !failure_;
}

void VideoSplice::writeLoop() {
  for (;;) {
    std::deque<std::vector<uint8_t>> batch;
    {
      MutexLock lock(mu_);
      while (toWrite_.empty() && !inputClosed_ && !stopping_) cv_.wait(lock);
      if (stopping_) return;
      if (toWrite_.empty()) break;
      // Taking the whole queue frees it for push during the write. The limit thus counts what
      // waits behind this batch, not the batch itself.
      batch.swap(toWrite_);
      queuedBytes_ = 0;
    }
    for (const auto& t : batch) {
      // The reason isn't recorded here: readLoop finds it from the exit once the output ends.
      if (auto st = proc_->write(t); !st) {
        proc_->closeStdin();
        return;
      }
    }
  }
  proc_->closeStdin();
}

// A read may cut a tag anywhere, so bytes gather in partial_ until a tag is whole. A body of 100
// bytes needs 11 + 100 + 4 = 115; with 114 the loop leaves it for the next call.
void VideoSplice::parse(std::span<const uint8_t> data) {
  partial_.insert(partial_.end(), data.begin(), data.end());
  size_t pos = 0;
  if (!headerRead_) {
    if (partial_.size() < kFlvHeaderSize) return;
    headerRead_ = true;
    pos = kFlvHeaderSize;
  }
  while (pos + kTagHeaderSize <= partial_.size()) {
    const uint8_t* t = partial_.data() + pos;
    // The length is 24 bits, high byte first: 0, 1, 2 gives 258.
    const size_t size = size_t{t[1]} << 16 | size_t{t[2]} << 8 | t[3];
    if (pos + kTagHeaderSize + size + 4 > partial_.size()) break;
    const Body body(t + kTagHeaderSize, size);
    if ((t[0] & 0x1F) == rtmp::kTypeVideo) {
      if (isSequenceStart(body)) {
        if (config_.empty()) config_ = SharedBytes::copyOf(body);
      } else if (isCodedFrame(body)) {
        ready_.push_back(SharedBytes::copyOf(body));
      }
    }
    pos += kTagHeaderSize + size + 4;
  }
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void VideoSplice::readLoop() {
  std::vector<uint8_t> buf(65536);
  Status st;
  for (;;) {
    auto n = proc_->receiveDevtools(buf, readCtx_);
    if (!n) {
      st = Error::wrap("video splice: read ffmpeg's output", n.error());
      break;
    }
    if (*n == 0) break;
    {
      MutexLock lock(mu_);
      parse(std::span(buf.data(), *n));
    }
    cv_.notifyAll();
  }
  if (st) {
    if (const Status exit = proc_->wait(); !exit) st = ffmpegEnded("video splice", *proc_, exit.error());
  }
  {
    MutexLock lock(mu_);
    // Even a clean exit is a failure while the input is open, as later frames would have nowhere
    // to go.
    if (st && !inputClosed_) st = Error("video splice: ffmpeg ended before its input did");
    if (!st && !failure_) failure_ = st.error();
    ended_ = true;
  }
  cv_.notifyAll();
}

}  // namespace lagwell::relay
