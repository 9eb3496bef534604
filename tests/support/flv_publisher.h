// An encoder for tests: publishes FLV tags to an RTMP server through the
// RTMP client, paced by the tags' timestamps as OBS paces its output (or as
// fast as the socket takes them), on a thread of its own. It can also
// misbehave on purpose: garbage instead of RTMP, a stalled socket, a socket
// dropped mid-stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/error.h"
#include "rtmp/client.h"
#include "rtmp/conn.h"
#include "support/rtmp_peers.h"

namespace lagwell::testing {

// The tags of an FLV file, or why they could not be read.
Result<std::vector<FlvTag>> loadFlv(const std::filesystem::path& file);

// A sequence header, a codec configuration or a data message: what a decoder
// needs once, not once per loop.
bool isHeaderTag(const FlvTag& tag);
// A video end of sequence: sent once, after the last loop.
bool isSequenceEnd(const FlvTag& tag);

struct PublishOptions {
  enum class Fault {
    none,
    garbageAfterHandshake,  // the RTMP handshake, then garbage instead of "connect"
    garbage,                // garbage after faultAfter tags of a normal publish
    stall,                  // stop writing after faultAfter tags, socket kept open
    drop,                   // close the socket after faultAfter tags
  };

  std::string url;  // rtmp://host:port/app#key, the key in the fragment
  std::vector<FlvTag> tags;
  bool fast = false;  // ignore the timestamps and write as fast as the socket takes it
  // 0: until stopped. Timestamps go on across loops; headers go out at the
  // start and an end of sequence at the end only.
  int loops = 1;
  // Data messages go out as "@setDataFrame" + the tag's body, as encoders
  // send their metadata.
  bool setDataFrame = true;
  Fault fault = Fault::none;
  size_t faultAfter = 0;
  // Empty: a command message whose body is not AMF0, which no command reader
  // can decode.
  std::vector<uint8_t> garbage;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};
};

struct PublishCounts {
  size_t tags = 0;  // messages written
  size_t video = 0;
  size_t audio = 0;
  size_t data = 0;
  uint64_t bytes = 0;  // body bytes
  int loops = 0;       // loops completed
};

// start, wait, stop and abort are the test thread's; the accessors may be
// called from any thread.
class FlvPublisher {
 public:
  explicit FlvPublisher(PublishOptions options);
  ~FlvPublisher();  // aborts when still running
  FlvPublisher(const FlvPublisher&) = delete;
  FlvPublisher& operator=(const FlvPublisher&) = delete;

  void start();
  // Waits until the publisher ended; its first error, or an error when it
  // still runs after the limit.
  Status wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Stops sending at the next tag, ends the stream with a clean unpublish
  // ("FCUnpublish", "deleteStream") and closes the socket.
  void stop();
  // Drops the socket at once, mid-stream, as a crashing encoder does.
  void abort();

  // True once the server accepted the publish.
  bool published() const;
  bool waitPublished(std::chrono::milliseconds limit);
  // True once the peer closed the connection after the garbage.
  bool peerClosed() const;
  bool running() const;
  PublishCounts counts() const;
  std::optional<Error> firstError() const;

 private:
  void run();
  void runGarbageAfterHandshake(const Url& url);
  // Sends the tags; false when the run must end without an unpublish.
  bool sendTags(rtmp::Client& client);
  // Misbehaves as asked; false when the run must end without an unpublish.
  bool fault(rtmp::Conn& conn);
  void awaitPeerClose(rtmp::Conn& conn);
  void fail(Error e);
  void attach(rtmp::Conn* conn);
  // Sleeps until the time or until stop or abort; false on stop or abort.
  bool sleepUntil(std::chrono::steady_clock::time_point t);
  bool ending() const;
  bool aborted() const;

  const PublishOptions opts_;
  std::vector<SharedBytes> bodies_;  // one per tag, shared with every write
  Context cancel_;                   // ends a connect in progress on abort
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  rtmp::Conn* conn_ = nullptr;  // the live socket, for abort
  bool stopping_ = false;
  bool aborting_ = false;
  bool started_ = false;
  bool done_ = false;
  bool published_ = false;
  bool peerClosed_ = false;
  PublishCounts counts_;
  std::optional<Error> error_;
};

}  // namespace lagwell::testing
