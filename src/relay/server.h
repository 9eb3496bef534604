// The relay server: accepts OBS connections, turns each publishing one into
// an ingest session, launches one sender per output, and keeps the book of
// live inputs and senders that the control API reads and changes.
//
// The data path, one packet from OBS to a platform:
//
//   OBS --RTMP--> server --> session (ingest) --push--> buffer
//                                                         |  spool: past the RAM cap,
//                                                         |  bodies go to the drive
//                                  one per destination:   v
//                           sender --> cursor --> timeline --> writer --> platform
//                                                    ^          (RTMP client or
//                                    controller -----'           recordFile)
//                                    (delay plan: build, skip,
//                                     catch up, dump)
//
// The session learns the input's tracks and makes the delay-screen clips
// (slate); the buffer keeps packets and codec headers and wakes cursors; a
// cursor is one reader's place; the timeline decides what is due when under
// the controller's plan; a writer only delivers.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/tcp_listener.h"
#include "relay/controller.h"
#include "relay/output_request.h"
#include "relay/sender.h"
#include "relay/session.h"
#include "relay/storage.h"

namespace lagwell::rtmp {
class Conn;
class ServerConn;
}  // namespace lagwell::rtmp

namespace lagwell::relay {

// One publishing connection, as the server lists it. closed is guarded by
// the server's mu_; a LiveInput doesn't know its server, so the analysis
// can't be told.
struct LiveInput {
  std::shared_ptr<Session> ss;
  Context ctx;
  bool closed = false;  // the connection ended: no sender launches on it
  bool enhanced = false;
  bool test = false;
  std::string key;
  TaskGroup senders;  // one task per output, waited for when the input ends
};

class Server {
 public:
  using OutputsFn = std::function<Result<std::vector<OutputRequest>>(const std::string& input, const std::string& key)>;
  using LayoutFn = std::function<void(const std::string& input, const std::vector<TrackInfo>& tracks)>;

  struct Options {
    Controller* ctrl = nullptr;
    Storage* storage = nullptr;
    OutputsFn outputs;
    bool inspectOnly = false;
    bool bandwidthTest = false;
    std::function<bool()> obsTest;
    Timings timings;  // handed on to every sender
    LayoutFn onLayout;
    SlateMaker* slates = nullptr;  // delay-screen clips; none: the last frame freezes
    // Connections that haven't published yet, at most; the oldest goes when
    // another comes. Each holds a socket and a thread.
    size_t maxWaiting = 64;
  };
  explicit Server(Options o);
  // Ends every connection and waits for their tasks.
  ~Server();

  // Accepts connections until accepting fails; returns that error.
  lagwell::Status serve(platform::TcpListener& l);

  std::vector<InputStatus> inputs();
  bool connected(const std::string& name);
  lagwell::Status addOutput(const std::string& input, const OutputRequest& r);
  lagwell::Status removeOutput(const std::string& input, const std::string& dest);
  lagwell::Status replaceOutput(const std::string& oldInput, const std::string& input, const OutputRequest& r);
  lagwell::Status start(const std::string& name);
  lagwell::Status stop(const std::string& name);
  std::optional<std::string> streamKey(const std::string& input);
  std::vector<SenderStatus> status();
  // Whether anything is sent or recorded, without building every status.
  bool anyOutput();
  // Whether OBS is connected on some encoder, without building every input's status.
  bool anyInput();
  // The output of a destination: the first one, or a later one that belongs
  // to a live input (an older session may still be draining).
  std::optional<SenderStatus> statusOf(const std::string& destination);
  // Cuts the last `last` out of every delayed output (the controller's dump,
  // after which the delay builds again as asked) and logs how much of what
  // the inputs hold that was.
  DumpResult dump(Duration last, Rebuild rebuild = Rebuild::Screen, double rate = 0);

  // Ends everything in order for the end of the process: logs what the delay
  // still held, cancels every sender (each unpublishes or finishes its
  // recording), closes every OBS connection and accepts no more; waits up to
  // limit for the senders. False when some did not end in time.
  bool shutdown(Duration limit);

  // Test mode: inputs connect and play through, nothing goes to any platform.
  std::atomic<bool> testMode{false};

 private:
  struct Connection;
  // What a connection asked to publish.
  struct Publishing {
    std::string name;  // the input: the server path, escaped for the log
    std::string key;   // the stream key with its options
    bool enhanced = false;
  };
  // A sender that ended, or never started: its cursor closed, off the list, its end told.
  void retire(const std::shared_ptr<Sender>& s) EXCLUDES(mu_);
  // Every output's figures in the log, every statsEvery, from one task for all.
  void logStats(const Context& ctx);
  lagwell::Status handle(std::unique_ptr<rtmp::Conn> nc, const platform::Fd& socket, Connection& self);
  // The phases of handle(), in order.
  lagwell::Status accept(rtmp::ServerConn& sc);  // handshake and connect, up to "publish"
  static lagwell::Status checkPeer(const platform::Fd& socket);
  Publishing describe(const rtmp::ServerConn& sc);  // and logs it, a few lines at a time
  // Takes the publish, opens the input's session and launches its senders.
  Result<std::shared_ptr<LiveInput>> openInput(rtmp::ServerConn& sc, const Publishing& pub, Connection& self);
  // Buffers what OBS sends until it ends; returns why it ended.
  Error ingest(rtmp::ServerConn& sc, LiveInput& li);
  // Ends the input: its senders send what is left and end, then it goes.
  void closeInput(const std::shared_ptr<LiveInput>& li, const Error& ended);
  void markPublished(Connection& self);
  std::shared_ptr<Session> newSession(const std::string& name, bool test);
  // Ends the oldest connections that haven't published yet until at most
  // keep are left.
  void makeRoom(size_t keep) REQUIRES(connsMu_);
  // Ends this input's connection when it stops sending media.
  void watchMedia(rtmp::Conn& c, MonoTime arrived);
  void input(const std::string& name, int change);
  Result<std::shared_ptr<Sender>> launch(const std::shared_ptr<LiveInput>& li, bool late, OutputRequest r);
  std::shared_ptr<Sender> find(const std::string& name) REQUIRES(mu_);
  std::shared_ptr<Sender> newSender(const std::shared_ptr<LiveInput>& li, const OutputRequest& r, bool late);
  void inspect(const std::string& name, rtmp::ServerConn& sc);
  // Logs why a connection ended before publishing, a few lines at a time: a
  // flood of connections must not flood the log.
  void logRefused(const std::string& remote, const std::string& why);
  // The input's current session: the newest connection still publishing on it.
  std::shared_ptr<LiveInput> current(const std::string& name) REQUIRES(mu_);

  Options o_;

  Mutex mu_;  // also guards every LiveInput's closed
  std::vector<std::shared_ptr<Sender>> senders_ GUARDED_BY(mu_);
  std::map<std::string, int> inputs_ GUARDED_BY(mu_);
  // Every connection publishing on an input, oldest first: when the newest
  // ends, the one before it is the input's session again.
  std::map<std::string, std::vector<std::shared_ptr<LiveInput>>> live_ GUARDED_BY(mu_);

  // Also guards every connection's c, published and dropped: a nested
  // struct's fields can't name the lock of the server that holds them for
  // the analysis.
  Mutex connsMu_;
  struct Connection {
    std::shared_ptr<rtmp::Conn> c;
    std::thread t;
    bool published = false;
    bool dropped = false;  // closed to make room
    std::atomic<bool> finished{false};
  };
  std::list<Connection> conns_ GUARDED_BY(connsMu_);
  bool stopping_ GUARDED_BY(connsMu_) = false;

  LogLimiter refused_;
  LogLimiter publishes_;
  LogLimiter shortages_;
  TaskGroup tasks_;  // the server's own: the statistics
};

}  // namespace lagwell::relay
