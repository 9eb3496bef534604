#include "app/http_server.h"

#include <httplib.h>

#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include "base/mutex.h"

#include "app/http.h"
#include "app/launcher.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "platform/net_address.h"
#include "platform/tcp_conn.h"
#include "platform/tcp_listener.h"

namespace lagwell::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connections at once, each with a thread.
constexpr size_t kMaxConnections = 512;
// Connections outside a route: waiting for a request or receiving one.
constexpr size_t kMaxWaiting = 128;
// How long a connection may wait for its next request.
constexpr auto kIdle = 5s;
// From a request's first byte to the last byte of its body.
constexpr auto kRequestTime = 10s;
// Each write of an answer or an event.
constexpr auto kWriteTime = 5s;
// What one request may send, line and headers and body with its framing:
// room for the API's largest body many times over.
constexpr size_t kRequestBytes = 128 * 1024;
// After an answer to a request whose body wasn't read, what is still read
// (and dropped) before the close, so that the client isn't reset before it
// has read the answer.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kLinger = 1s;
// An idle pool thread waits this long for work before it ends.
constexpr auto kIdleThread = 30s;

// The library's request parser and route table; the socket work is ours.
class Engine final : public httplib::Server {
 public:
  using httplib::Server::process_request;
  size_t keepAliveMax() const { return keep_alive_max_count_; }
  // The library takes a listening socket of its own to mean that it serves,
  // and ends event streams when there is none; it never gets one here, so a
  // stand-in value says whether we serve.
  void serving(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
};

// What the answer on this thread asked for: the connection ends after it; the
// request came with a body, which may be unread.
thread_local struct {
  bool close = false;
  bool body = false;
} afterAnswer;

// A thread per connection, reused while there is work. The connection table
// keeps connections to kMaxConnections, so every job finds a thread.
class GrowingPool {
 public:
  void enqueue(std::function<void()> fn) {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(fn));
    // Every queued job needs a worker of its own: an idle one already woken
    // for an earlier job can't take this one too.
    if (jobs_.size() <= idle_) {
      cv_.notifyOne();
      return;
    }
    threads_++;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the job waits for a worker that is done.
      threads_--;
    }
  }

  // Waits until every job is done and every thread has ended.
  void shutdown() {
    MutexLock lock(mu_);
    shutdown_ = true;
    cv_.notifyAll();
    while (threads_ != 0) done_.wait(lock);
  }

 private:
  void work() {
    MutexLock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        idle_++;
        const auto until = std::chrono::steady_clock::now() + kIdleThread;
        bool got = true;
        while (!shutdown_ && jobs_.empty() && got) got = cv_.waitUntil(lock, until);
        got = shutdown_ || !jobs_.empty();
        idle_--;
        if (!got || jobs_.empty()) break;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    threads_--;
    if (threads_ == 0) done_.notifyAll();
  }

  Mutex mu_;
  CondVar cv_;
  CondVar done_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool shutdown_ GUARDED_BY(mu_) = false;
};

enum class Phase {
  Idle,     // kept open after an answer, waiting for the next request
  Request,  // new, or receiving a request
  Route,    // in a route: answering, or holding the connection (event streams)
};

struct Connection {
  std::unique_ptr<platform::TcpConn> conn;
  // A new connection counts as one whose request is on its way: it goes only
  // after the older ones.
  Phase phase = Phase::Request;
  Clock::time_point since;  // when the phase began
  bool dropped = false;     // shut to make room
};

// The open connections and their phases. Shutting a connection down here
// wakes its thread, which then closes it; the descriptor is closed only after
// it left the table, so a shutdown never reaches a reused handle.
class ConnectionTable {
 public:
  // A place for a new connection, or none when the table is full of
  // connections in routes. Makes room among the waiting ones first.
  Connection* add(platform::Fd socket) {
    MutexLock lock(mu_);
    if (closed_) return nullptr;
    size_t waiting = 0;
    for (const auto& c : conns_) waiting += c.phase != Phase::Route && !c.dropped;
    if (waiting >= kMaxWaiting) dropOldestWaiting();
    if (conns_.size() >= kMaxConnections && !dropOldestWaiting()) return nullptr;
    Connection& c = conns_.emplace_back();
    c.conn = std::make_unique<platform::TcpConn>(std::move(socket));
    c.since = Clock::now();
    return &c;
  }
  void set(Connection& c, Phase p) {
    MutexLock lock(mu_);
    c.phase = p;
    c.since = Clock::now();
  }
  // Takes the connection out and closes it.
  void remove(Connection& c) {
    MutexLock lock(mu_);
    conns_.remove_if([&](const Connection& e) { return &e == &c; });
  }
  // Frees a descriptor when the process has none left.
  void dropOne() {
    MutexLock lock(mu_);
    dropOldestWaiting();
  }
  // Ends every connection and takes no more.
  void close() {
    MutexLock lock(mu_);
    closed_ = true;
    for (auto& c : conns_) c.conn->close();
  }

 private:
  // Kept-alive ones go first (their client had its answer and opens another
  // connection when it needs one), then the oldest of the new ones and those
  // in the middle of a request: a command that just came is the last to go.
  bool dropOldestWaiting() REQUIRES(mu_) {
    Connection* oldest = nullptr;
    for (auto& c : conns_) {
      if (c.phase == Phase::Route || c.dropped) continue;
      const bool better = oldest == nullptr || (c.phase == Phase::Idle && oldest->phase != Phase::Idle) ||
                          (c.phase == oldest->phase && c.since < oldest->since);
      if (better) oldest = &c;
    }
    if (oldest == nullptr) return false;
    oldest->dropped = true;
    oldest->conn->close();
    return true;
  }

  Mutex mu_;  // also guards every connection's fields
  std::list<Connection> conns_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// One connection's bytes for the library, with the connection's deadlines
// and byte bound.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Connection& c, ConnectionTable& table) : c_(c), table_(table), conn_(*c.conn) {}

  // A new request may begin: the idle wait starts, unless bytes of it came
  // with the last one. A new connection has as long for its first byte.
  void nextRequest() {
    ++requests_;
    bytes_ = 0;
    started_ = false;
    if (off_ < len_) {
      begin();
      return;
    }
    if (requests_ > 1) table_.set(c_, Phase::Idle);
    deadline_ = Clock::now() + kIdle;
  }
  void enterRoute() { table_.set(c_, Phase::Route); }
  // A deadline passed or the request sent too much: nothing more is read.
  bool failed() const { return failed_; }

  bool is_readable() const override { return off_ < len_ || conn_.waitReadable(deadline_); }
  bool is_writable() const override {
    // Still there: a peer that left reads as the end of the stream.
    return conn_.waitWritable(Clock::now() + kWriteTime) && conn_.peerOpen();
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      if (failed_ || !conn_.waitReadable(deadline_)) {
        // A connection that waited in vain for a request just ends.
        failed_ = started_;
        return -1;
      }
      const platform::IoResult r = conn_.read(std::span(reinterpret_cast<uint8_t*>(buf_), sizeof buf_));
      if (!r.ok()) return platform::isEOF(*r.error) ? 0 : -1;
      if (!started_) begin();
      bytes_ += r.n;
      if (bytes_ > kRequestBytes) {
        failed_ = true;
        return -1;
      }
      off_ = 0;
      len_ = r.n;
    }
    const size_t take = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, take);
    off_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    conn_.setWriteDeadline(Clock::now() + kWriteTime);
    const platform::IoResult r = conn_.write(std::span(reinterpret_cast<const uint8_t*>(ptr), size));
    if (r.n == 0 && !r.ok()) return -1;
    return static_cast<ssize_t>(r.n);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { split(conn_.remoteAddress(), ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { split(conn_.localAddress(), ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(conn_.handle().get()); }

 private:
  // The request's first byte: its whole time starts now.
  void begin() {
    started_ = true;
    // A new connection keeps its place in line: when it came.
    if (requests_ > 1) table_.set(c_, Phase::Request);
    deadline_ = Clock::now() + kRequestTime;
  }
  static void split(const std::string& address, std::string& ip, int& port) {
    if (auto hp = platform::splitHostPort(address); hp && !hp->port.empty()) {
      ip = hp->host;
      port = std::stoi(hp->port);
    }
  }

  Connection& c_;
  ConnectionTable& table_;
  platform::TcpConn& conn_;
  Clock::time_point deadline_{};
  size_t bytes_ = 0;
  size_t requests_ = 0;  // begun on this connection
  bool started_ = false;
  bool failed_ = false;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace

struct HttpServer::Impl {
  Impl(App& app, platform::TcpListener l) : api(app), listener(std::move(l)) {}

  void serve(Connection& c);

  ControlApi api;
  Engine engine;
  platform::TcpListener listener;
  ConnectionTable table;
  GrowingPool pool;
  std::atomic<bool> stopped{false};
  LogLimiter shortages{1, std::chrono::minutes(1), "descriptor shortages"};
};

void HttpServer::Impl::serve(Connection& c) {
  ConnStream strm(c, table);
  const size_t most = engine.keepAliveMax();
  bool unread = false;
  for (size_t n = 1; n <= most; ++n) {
    strm.nextRequest();
    afterAnswer = {};
    bool clientClosed = false;
    const bool ok =
        engine.process_request(strm, n == most, clientClosed, [&](httplib::Request&) { strm.enterRoute(); });
    if (!ok || clientClosed || afterAnswer.close || strm.failed()) {
      unread = afterAnswer.body || strm.failed();
      break;
    }
  }
  // The answer goes out before the end; what the client still sends is read
  // and dropped for a moment, so that it can read the answer.
  c.conn->closeWrite();
  if (unread) {
    const auto until = Clock::now() + kLinger;
    uint8_t sink[16384];
    size_t drained = 0;
    while (drained < kLingerBytes && c.conn->waitReadable(until)) {
      const platform::IoResult r = c.conn->read(sink);
      if (!r.ok()) break;
      drained += r.n;
    }
  }
  table.remove(c);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& address, App& app) {
  auto l = platform::TcpListener::listen(address);
  if (!l) return l.error();
  auto impl = std::make_unique<Impl>(app, std::move(*l));
  Engine& srv = impl->engine;
  srv.serving(true);
  srv.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdle).count());
  srv.set_payload_max_length(kMaxBody + 1);
  // A body a route didn't read to its end would be taken for the next request.
  srv.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    afterAnswer.body = announcesBody(req);
    if (!afterAnswer.body && res.get_header_value("Connection") != "close") return;
    afterAnswer.close = true;
    res.headers.erase("Keep-Alive");
    if (res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
  });

  // Only requests to this computer's own names are answered: a page of
  // another site that has its name point at 127.0.0.1 sends that name.
  const std::string& listening = impl->listener.address();
  const auto at = platform::splitHostPort(listening);
  const std::string refusal = "Lagwell answers only at this computer's own address, like http://" +
                              std::string(kLoopbackName) + (at ? ":" + at->port : "") + "/";
  srv.set_pre_routing_handler([listening, refusal](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value_count("Host") == 1 && hostAllowed(req.get_header_value("Host"), listening)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    writeError(res, 421, refusal);
    return httplib::Server::HandlerResponse::Handled;
  });

  ControlApi& api = impl->api;
  auto plain = [&api](const httplib::Request& req, httplib::Response& res) { api.serve(req, res); };
  auto withBody = [&api](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    api.serve(req, res, &reader);
  };
  const char* any = "/.*";
  srv.Get(any, plain);
  srv.Options(any, plain);
  srv.Post(any, withBody);
  srv.Put(any, withBody);
  srv.Patch(any, withBody);
  srv.Delete(any, withBody);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const {
  const std::string& a = impl_->listener.address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

Status HttpServer::serve() {
  Impl& s = *impl_;
  const auto onShortage = [&](const Error& why) {
    s.shortages.log(
        fmt::format("http {}: {}; connections wait until descriptors free up", s.listener.address(), why.message()));
    s.table.dropOne();
  };
  Status ended;
  for (;;) {
    auto fd = s.listener.accept(onShortage);
    if (!fd) {
      if (!s.stopped) ended = errorf("http server on {} stopped: {}", s.listener.address(), fd.error().message());
      break;
    }
    Connection* c = s.table.add(std::move(*fd));
    if (c == nullptr) continue;  // full of connections in routes: this one closed
    s.pool.enqueue([&s, c] { s.serve(*c); });
  }
  s.table.close();
  s.pool.shutdown();
  return ended;
}

void HttpServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->api.close();
  impl_->engine.serving(false);
  impl_->listener.close();
  impl_->table.close();
}

}  // namespace lagwell::app
