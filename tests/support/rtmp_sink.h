// A platform's ingest server for tests: listens on a loopback port, accepts
// publishes with the RTMP layer's ServerConn (one thread per connection) and
// records every audio, video and data message with its arrival time, and how
// each publish began and ended. It can refuse connections, stall a publish
// (stop reading, so that the sender's writes block), drop its connections,
// and go away and come back on the same port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/fd.h"
#include "platform/tcp_listener.h"
#include "support/rtmp_peers.h"

namespace lagwell::testing {

using WallClock = std::chrono::system_clock;

struct SinkMessage {
  WallClock::time_point arrival;
  std::chrono::nanoseconds timestamp{0};  // the RTMP timestamp
  uint8_t type = 0;                       // 8 audio, 9 video, 18 data
  uint8_t chunkStreamID = 0;
  uint32_t messageStreamID = 0;
  SharedBytes body;
  size_t publish = 0;  // index into publishes()
};

enum class SinkEnd {
  open,          // still publishing
  unpublished,   // "FCUnpublish" or "deleteStream" came before the end
  dropped,       // the sender's socket ended without them
  closedBySink,  // close(), restart() or dropConnections()
};

struct SinkPublish {
  size_t connection = 0;  // index into connections()
  std::string app;
  std::string tcUrl;
  std::string key;                                   // the published path after the tcUrl's path
  std::string query;                                 // the published URL's query, without "?"
  std::string url;                                   // tcUrl joined with the stream key
  WallClock::time_point started;                     // when the sink accepted the publish
  std::optional<WallClock::time_point> unpublished;  // first "FCUnpublish" or "deleteStream"
  std::optional<WallClock::time_point> ended;
  SinkEnd end = SinkEnd::open;
  std::vector<std::string> commands;  // read after the publish was accepted
  std::string error;                  // what ended the reading
};

struct SinkConnection {
  WallClock::time_point accepted;
  std::optional<WallClock::time_point> ended;
  bool refused = false;
  std::optional<size_t> publish;  // index into publishes()
  std::string error;              // why it ended, handshake failures included
};

class RtmpSink {
 public:
  enum class Mode {
    accept,  // a normal platform
    refuse,  // closes every connection right after the TCP accept
    stall,   // accepts the publish, then stops reading (after stallAfter media messages)
  };
  struct Options {
    Mode mode = Mode::accept;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    // SO_RCVBUF of accepted sockets; 0 keeps the system's, and then several
    // MB fit into the sockets before a stalled sender's write blocks.
    int receiveBuffer = 0;
    size_t stallAfter = 0;  // media messages a stalled publish still reads
    // Closes the connection after "deleteStream", as platforms do, instead
    // of letting the sender wait out its unpublish time.
    bool closeAfterDeleteStream = true;
    std::function<WallClock::time_point()> clock;  // arrival times; the system clock when empty
  };

  RtmpSink() : RtmpSink(Options{}) {}
  explicit RtmpSink(Options options);
  ~RtmpSink();
  RtmpSink(const RtmpSink&) = delete;
  RtmpSink& operator=(const RtmpSink&) = delete;

  int port() const { return port_; }
  // "rtmp://127.0.0.1:PORT/app"; a sender adds the key ("#key" for the RTMP client).
  std::string url(std::string_view app = "live") const;

  // Applies to new connections and to stalled publishes (accept resumes them).
  void setMode(Mode mode);
  // Closes the open connections and keeps listening.
  void dropConnections();
  // Stops listening and closes every connection: the platform is gone.
  void close();
  // Listens again on the same port (closing first when still open).
  Status restart();

  std::vector<SinkMessage> messages() const;
  std::vector<SinkMessage> messages(size_t publish) const;
  // The media of one publish as FLV tags (data messages without
  // "@setDataFrame"), for writeFlv and ffprobe.
  std::vector<FlvTag> tags(size_t publish) const;
  std::vector<SinkPublish> publishes() const;
  std::vector<SinkConnection> connections() const;

  bool waitForMessages(size_t n, std::chrono::milliseconds limit) const;
  bool waitForPublishes(size_t n, std::chrono::milliseconds limit) const;
  bool waitForConnections(size_t n, std::chrono::milliseconds limit) const;
  // Waits until the publish has ended.
  bool waitForEnd(size_t publish, std::chrono::milliseconds limit) const;

 private:
  struct Live;
  Status listen();
  void acceptLoop(platform::TcpListener& listener);
  void serve(std::shared_ptr<Live> live, platform::Fd fd, size_t connection);
  WallClock::time_point now() const;
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }

  Options opts_;
  int port_ = 0;
  std::optional<platform::TcpListener> listener_;  // touched only by the owner's thread
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  Mode mode_;
  std::vector<std::shared_ptr<Live>> live_;
  std::vector<std::thread> workers_;
  std::vector<SinkMessage> messages_;
  std::vector<SinkPublish> publishes_;
  std::vector<SinkConnection> connections_;
};

}  // namespace lagwell::testing
