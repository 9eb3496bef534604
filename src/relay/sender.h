// One input carried to one destination: it reads the input's buffer through
// its own cursor, connects to the platform, reconnects with back-off, steps
// aside or waits as told, and reports a status. What goes out when within one
// connection is the output timeline (timeline.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/json_fields.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/url.h"
#include "relay/controller.h"
#include "relay/output_request.h"
#include "relay/session.h"
#include "relay/writer.h"
#include "rtmp/message.h"

namespace lagwell::relay {

// Where a sender is, as its status reports it.
enum class SenderState {
  Waiting,   // not connected yet: the delay builds, its track is picked, or it connects
  Sending,   // connected to the platform (or recording)
  Paused,    // stepping aside while OBS's own output to the platform is live
  Stopped,   // Stop was pressed, or it waits for Start
  NotSetUp,  // it can't send: no stream key, or no picture of the shape it takes
  Down,      // the last connection failed; it tries again
};
// The word the API and the pages (web/dashboard/words.js) use for it.
const char* senderStateName(SenderState s);

struct SenderStatus {
  std::string name;
  std::string input;
  std::string destination;
  std::optional<int> track;  // the video track sent, when it sends one of several
  std::string lastError;
  SenderState state = SenderState::Waiting;
  bool main = false;            // the input's own destination, named like it
  bool connected = false;       // connected, and a packet went out
  double actualDelay = 0;       // seconds: how long ago the last packet sent arrived from OBS
  bool freezing = false;        // the delay screen plays
  int64_t bufferedBytes = 0;    // bytes the input's buffer holds, in RAM and on the drive
  int64_t inPackets = 0;        // packets OBS sent the input
  double inMbps = 0;            // the input's rate, megabits a second
  int64_t outPackets = 0;       // buffered packets this sender sent, over all its connections
  double liveIn = 0;            // seconds until the first packet is due; 0 once one went out
  bool test = false;            // a bandwidth test: the platform shows nobody the stream
  bool enhanced = false;        // the server address asks for Enhanced Broadcasting
  bool failed = false;          // down for a reason retrying won't soon fix
  int64_t bytesOut = 0;         // bytes recorded to the file so far
  bool stalled = false;         // connected, but the platform takes nothing
  bool serverNotFound = false;  // the last failure: the server's name didn't resolve
};
json::Json toJson(const SenderStatus& s);

// The end reasons of a connection that are no failure.
Error errStop();
Error errYield();
bool isStop(const Error& e);
bool isYield(const Error& e);
// A connection to the platform that couldn't be made, keeping why.
Error dialError(const Error& cause);
// A connect that failed before the platform answered, for a reason other
// than a host name that doesn't resolve: the network or the platform is
// away for now, and retrying outlasts it without counting as a failure.
bool passingOutage(const Error& e);

class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // What the output is asked to send, as it came, and what the server adds:
  // the sender's name, its input, which of the input's tracks it reads.
  struct Config {
    OutputRequest request;
    std::string name, input;
    std::function<bool()> yield;  // whether to give way to request.yieldTo now
    Controller* ctrl = nullptr;   // a private one is made for a live recording
    std::shared_ptr<Session> in;
    int track = kTrackAll;
    bool split = false, mainOnly = false;
    int restarts = 0;
    Timings timings;
    Context ctx;  // the sender's token
  };
  explicit Sender(Config c);
  ~Sender();

  Status start();
  void stop();
  // Fails with the reason it can't send now (no key, a failed pick).
  Status ready();
  SenderStatus status();
  Status egress();
  // One log line of its figures; the server writes every output's now and then.
  void logStats();

  // Cancels the sender's token and wakes it.
  void cancel();
  void kick();

  const std::string name, input, dest, platform;
  // Its route was removed or replaced: the server lists and finds it no
  // more, and it ends.
  std::atomic<bool> removed{false};
  std::atomic<bool> on{true};       // to send: Start pressed (or no Start needed), and no Stop since
  std::atomic<bool> up{false};      // a connection to the platform (or a recording) is open
  std::atomic<bool> paused{false};  // stepping aside while OBS's own output to the platform is live
  // Given up on for now: the platform refused it, or dropped it early too
  // often. It still tries again; Start clears it.
  std::atomic<bool> failed{false};
  Broadcast done;
  const Context ctx;
  Cursor& cur() { return *cur_; }
  Session& in() { return *in_; }
  void closeCursor() { cur_->close(); }

 private:
  class TimelineView;  // what the output timeline sees of the sender
  Status publish();
  bool pickTrack();
  // Waits while cond holds, keeping the cursor at the delay point; false when
  // it ended by cancellation or the end of the stream.
  bool idle(const std::function<bool()>& cond);
  void watch(Writer& w, const std::shared_ptr<Broadcast>& stop);
  void noteFailure(const Error& e, Duration upFor);
  void setFreezing(bool on);
  void describe(const std::string& host);
  std::string videoCodecs();
  // The last failure: its text, and whether the server's name didn't
  // resolve (no internet, or a server address that is wrong).
  struct LastFailure {
    std::string text;
    bool lookup = false;
  };
  LastFailure lastErr();
  void setLastErr(std::string e, bool lookup = false);
  std::optional<Url> upstream();
  Controller& ctrl() { return ownCtrl_ ? *ownCtrl_ : *ctrl_; }
  // Sleeps up to d, waking early on new packets, a kick or cancellation.
  void sleep(Duration d);

  std::string yieldTo_;
  std::function<Result<Url>()> resolve_;
  std::function<bool()> yield_;
  std::function<Status()> ready_;
  Controller* ctrl_;
  std::unique_ptr<Controller> ownCtrl_;
  std::shared_ptr<Session> in_;
  std::unique_ptr<Cursor> cur_;
  const bool split_, mainOnly_, vertical_, horizontal_;
  std::optional<Recording> record_;
  std::atomic<int> restarts_;
  std::atomic<int64_t> outPackets_{0};
  std::atomic<int64_t> bytesOut_{0};
  std::atomic<int64_t> lastSentArrival_{0};
  std::atomic<bool> freezing_{false};
  std::atomic<bool> retry_{false};  // Start pressed while down: the back-off wait ends now
  // Connections in a row that the platform dropped within earlyDrop of
  // connecting; earlyDrops of them mark the sender failed.
  std::atomic<int> early_{0};
  std::atomic<int64_t> connAt_{0};        // monotonic nanoseconds; 0 before a connection
  std::atomic<int64_t> stalledSince_{0};  // monotonic nanoseconds; 0 while the platform takes the stream
  std::atomic<bool> outage_{false};       // the connection failed: the next packet out says what was lost

  Mutex mu_;
  std::optional<Url> upstream_ GUARDED_BY(mu_);
  const Timings timings_;
  std::string lastErr_ GUARDED_BY(mu_);
  bool lastLookup_ GUARDED_BY(mu_) = false;
  std::optional<std::string> pickErr_ GUARDED_BY(mu_);
};

}  // namespace lagwell::relay
