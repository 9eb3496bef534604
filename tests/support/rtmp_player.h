// A viewer of a platform for tests: plays one stream from an RTMP server
// (nginx-rtmp) through the RTMP layer, on a thread of its own, and records
// every media message with its arrival time, as RtmpSink records what is
// published to it. What a platform serves is what its viewers' players pace
// themselves by.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "rtmp/conn.h"
#include "support/rtmp_sink.h"

namespace lagwell::testing {

class RtmpPlayer {
 public:
  // url: rtmp://host:port/app#key. The server may have nobody publishing
  // the key yet: nginx-rtmp keeps the player waiting for it.
  explicit RtmpPlayer(std::string url);
  ~RtmpPlayer();
  RtmpPlayer(const RtmpPlayer&) = delete;
  RtmpPlayer& operator=(const RtmpPlayer&) = delete;

  // True once the server answered "play" with NetStream.Play.Start (or Reset).
  bool waitPlaying(std::chrono::milliseconds limit) const;
  bool waitForMessages(size_t n, std::chrono::milliseconds limit) const;
  // Audio and video only; publish is always 0.
  std::vector<SinkMessage> messages() const;
  // Why the playing ended, once it did.
  std::optional<std::string> error() const;

 private:
  void run();
  Status play();

  const std::string url_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::unique_ptr<rtmp::Conn> own_;
  rtmp::Conn* conn_ = nullptr;  // the live socket, for the destructor
  bool closing_ = false;
  bool playing_ = false;
  std::vector<SinkMessage> messages_;
  std::optional<std::string> error_;
};

}  // namespace lagwell::testing
