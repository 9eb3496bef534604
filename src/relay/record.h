// A recording destination: the sender's media turned back into an FLV byte
// stream and piped into ffmpeg, which copies it without re-encoding into an
// MP4 (crash-safe, fragmented while it is written) or Matroska file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/process.h"
#include "relay/output_request.h"
#include "relay/writer.h"

namespace lagwell::relay {

// Kills a process unless disarmed in time: a write that hangs on a full pipe
// (ffmpeg stuck) ends when its ffmpeg is gone.
class Watchdog {
 public:
  ~Watchdog();
  void arm(platform::Process& p, std::chrono::steady_clock::duration after);
  void disarm();

 private:
  void loop();
  Mutex mu_;
  CondVar cv_;
  platform::Process* target_ GUARDED_BY(mu_) = nullptr;
  std::chrono::steady_clock::time_point due_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started on first use
};

class RecordFile final : public Writer {
 public:
  // How long a write may block, how long ffmpeg may take to finish the file,
  // and what is held back for a stream without video before ffmpeg starts.
  static constexpr auto kStuck = std::chrono::seconds(10);
  static constexpr auto kCloseWait = std::chrono::seconds(10);
  static constexpr size_t kAudioOnlyStart = 4 << 20;

  RecordFile(std::string path, bool mp4, std::atomic<int64_t>& counter);
  ~RecordFile() override;

  Status write(const RawMedia& m) override;
  bool canClose() const override { return true; }
  Status close() override;

  const std::string& path() const { return path_; }

 private:
  friend struct RecordFileTestPeer;
  // The ffmpeg process id once it runs, else 0.
  int pid() const;

  Status start(bool hevc) REQUIRES(mu_);
  Status flushLocked() REQUIRES(mu_);
  std::optional<Status> endWrites() REQUIRES(mu_);
  Error exitError(const Status& st);
  Status closeOnce();

  const std::string path_;
  const bool mp4_;
  std::atomic<int64_t>& bytes_;

  Mutex mu_;
  std::vector<uint8_t> pre_ GUARDED_BY(mu_);  // FLV held in memory until ffmpeg starts
  std::vector<uint8_t> w_ GUARDED_BY(mu_);    // FLV on its way to ffmpeg
  std::chrono::steady_clock::time_point lastFlush_ GUARDED_BY(mu_);
  std::map<uint16_t, std::vector<uint8_t>> configs_ GUARDED_BY(mu_);
  // Set once, under mu_, before started_: Close reads it without the lock
  // once started_ says so.
  std::unique_ptr<platform::Process> proc_;
  std::atomic<bool> started_{false};
  bool closed_ GUARDED_BY(mu_) = false;
  Watchdog stuck_;

  std::once_flag closeOnce_;
  Status closeErr_;
};

// Opens a recording for a sender: makes the folder and names the file; ffmpeg
// starts with the first video (or enough audio, or at close).
Result<std::unique_ptr<RecordFile>> startRecording(const Recording& r, const std::string& name,
                                                   std::atomic<int64_t>& counter);

// The file name of a recording that starts at local time t.
std::string recordingName(std::chrono::system_clock::time_point t, const std::string& name, bool mp4);
// ffmpeg's arguments for a recording into path.
std::vector<std::string> recordingArgs(const std::string& path, bool mp4, bool hevc);

}  // namespace lagwell::relay
