#include "relay/record.h"

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "media/flv.h"
#include "media/flv_constants.h"
#include "platform/folders.h"
#include "platform/local_time.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

constexpr uint8_t kFileHeader[13] = {'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0};

// Bytes waiting in the pipe buffer go to ffmpeg at least this often, so a
// file cut off by a crash ends close to the moment of the crash even at low
// bit rates.
constexpr auto kFlushEvery = std::chrono::milliseconds(200);
constexpr size_t kPipeBuffer = 1 << 20;

}  // namespace

// --- watchdog ----------------------------------------------------------------

Watchdog::~Watchdog() {
  {
    MutexLock lock(mu_);
    quit_ = true;
  }
  cv_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::arm(platform::Process& p, std::chrono::steady_clock::duration after) {
  {
    MutexLock lock(mu_);
    target_ = &p;
    due_ = std::chrono::steady_clock::now() + after;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notifyAll();
}

void Watchdog::disarm() {
  MutexLock lock(mu_);
  target_ = nullptr;
}

void Watchdog::loop() {
  MutexLock lock(mu_);
  while (!quit_) {
    if (target_ == nullptr) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() >= due_) {
      target_->kill();
      target_ = nullptr;
      continue;
    }
    cv_.waitUntil(lock, due_);
  }
}

// --- recordFile ----------------------------------------------------------------

std::string recordingName(std::chrono::system_clock::time_point t, const std::string& name, bool mp4) {
  const platform::LocalTime lt = platform::localTime(t);
  std::string clean = name;
  for (char& c : clean) {
    if (c == '/' || c == '\\' || c == ':') c = ' ';
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02} {}{}", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                     lt.second, clean, mp4 ? ".mp4" : ".mkv");
}

std::vector<std::string> recordingArgs(const std::string& path, bool mp4, bool hevc) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-f",     "flv", "-i",  "pipe:0",
                                "-map",         "0:v:0?",    "-map",  "0:a:0?", "-c",  "copy"};
  if (mp4) {
    // Fragmented while it grows, so a crash leaves a playable file; made
    // whole at the end.
    a.insert(a.end(), {"-movflags", "+hybrid_fragmented", "-flush_packets", "1"});
    if (hevc) a.insert(a.end(), {"-tag:v", "hvc1"});
    a.insert(a.end(), {"-f", "mp4", path});
  } else {
    a.insert(a.end(), {"-f", "matroska", path});
  }
  return a;
}

Result<std::unique_ptr<RecordFile>> startRecording(const Recording& r, const std::string& name,
                                                   std::atomic<int64_t>& counter) {
  if (auto st = platform::makeDirs(pathFromUtf8(r.dir), platform::kSharedFolder); !st) {
    return Error::wrap("can't make the recording folder", st.error());
  }
  fs::path path = pathFromUtf8(r.dir) / pathFromUtf8(recordingName(std::chrono::system_clock::now(), name, r.mp4));
  // A retry within the same second must not overwrite the file before it
  // (and ffmpeg would ask on its standard input, which carries the stream).
  std::error_code ec;
  for (int n = 2; fs::exists(path, ec); ++n) {
    const fs::path p = path;
    path =
        p.parent_path() / pathFromUtf8(fmt::format("{} {}{}", utf8FromPath(p.stem()), n, utf8FromPath(p.extension())));
  }
  auto f = std::make_unique<RecordFile>(utf8FromPath(path), r.mp4, counter);
  logf("{}: recording to {}", name, utf8FromPath(path));
  return f;
}

RecordFile::RecordFile(std::string path, bool mp4, std::atomic<int64_t>& counter)
    : path_(std::move(path)), mp4_(mp4), bytes_(counter) {
  pre_.assign(std::begin(kFileHeader), std::end(kFileHeader));
}

RecordFile::~RecordFile() { (void)close(); }

int RecordFile::pid() const { return started_ ? proc_->pid() : 0; }

Status RecordFile::start(bool hevc) {
  auto p = recorder(Context(), recordingArgs(path_, mp4_, hevc));
  if (!p) return Error::wrap("can't start ffmpeg for the recording", p.error());
  proc_ = std::move(*p);
  started_ = true;
  w_ = std::move(pre_);
  pre_ = {};
  w_.reserve(kPipeBuffer);
  return flushLocked();
}

Status RecordFile::flushLocked() {
  lastFlush_ = std::chrono::steady_clock::now();
  if (w_.empty()) return {};
  Status st = proc_->write(w_);
  w_.clear();
  return st;
}

Error RecordFile::exitError(const Status& st) {
  if (st.ok()) return Error("ffmpeg ended");
  const std::string err = std::string(trimSpace(proc_->output()));
  if (err.empty()) return st.error();
  return Error::withCause(fmt::format("{}: {}", st.error().message(), err), st.error());
}

Status RecordFile::write(const RawMedia& m) {
  MutexLock lock(mu_);
  if (closed_) return Error("recording: closed");
  // Only audio and video go into the file; ffmpeg learns the streams from the
  // codec configurations.
  if (m.type != rtmp::kTypeAudio && m.type != rtmp::kTypeVideo) return {};

  if (!started_) {
    if (m.type == rtmp::kTypeVideo) {
      if (auto st = start(videoCodec(m.body.span()) == kFourccHEVC); !st) return Error::wrap("recording", st.error());
    } else if (pre_.size() > kAudioOnlyStart) {
      if (auto st = start(false); !st) return Error::wrap("recording", st.error());
    }
  }
  if (started_) stuck_.arm(*proc_, kStuck);
  struct Disarm {
    Watchdog& w;
    ~Disarm() { w.disarm(); }
  } guard{stuck_};

  if (const int key = configKey(m); key >= 0) {
    const Body b = m.body.span();
    auto& last = configs_[static_cast<uint16_t>(key)];
    if (last.size() == b.size() && std::equal(b.begin(), b.end(), last.begin())) return {};
    last.assign(b.begin(), b.end());
  }

  if (started_) {
    if (auto r = proc_->result()) {
      Error e = exitError(*r);
      return Error::withCause(fmt::format("recording stopped: {}", e.message()), e);
    }
  }

  appendTag(started_ ? w_ : pre_, m.type, m.timestamp, m.body.span());

  if (started_ && (w_.size() >= kPipeBuffer || std::chrono::steady_clock::now() - lastFlush_ >= kFlushEvery)) {
    if (auto st = flushLocked(); !st) return Error::wrap("recording", st.error());
  }
  bytes_ += static_cast<int64_t>(m.body.size()) + 15;  // with the tag's header and size
  return {};
}

Status RecordFile::close() {
  std::call_once(closeOnce_, [this] { closeErr_ = closeOnce(); });
  return closeErr_;
}

// Ends the writes under the lock; a status when closing ends there.
std::optional<Status> RecordFile::endWrites() {
  closed_ = true;
  if (!started_) {
    // Nothing but the file header: no file, no ffmpeg.
    if (pre_.size() <= sizeof kFileHeader) return okStatus();
    // A stream without video that stayed below the start threshold.
    if (auto st = start(false); !st) return st;
  }
  (void)flushLocked();  // a failed write shows as ffmpeg's result below
  return std::nullopt;
}

Status RecordFile::closeOnce() {
  if (mu_.tryLock()) {
    const std::optional<Status> ended = endWrites();
    mu_.unlock();
    if (ended) return *ended;
  } else {
    // A write is blocked inside on a full pipe: end ffmpeg so it returns.
    if (!started_) return {};
    proc_->kill();
  }
  stuck_.disarm();
  proc_->closeStdin();
  auto r = proc_->waitFor(kCloseWait);
  if (!r) {
    proc_->kill();
    (void)proc_->wait();
    return errorf("ffmpeg didn't finish {} in time", path_);
  }
  if (!r->ok()) {
    Error e = exitError(*r);
    logf("recording {}: ffmpeg: {}", fileNameOf(path_), e.message());
    return e;
  }
  return {};
}

}  // namespace lagwell::relay
