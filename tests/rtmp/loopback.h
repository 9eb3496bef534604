// Loopback peers for RTMP tests: both ends of one connection, a scripted server that runs the handshake
// and then a test's own exchange on each connection, and an ingest harness
// that accepts one publishing encoder with ServerConn and collects its media.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp_conn.h"
#include "platform/tcp_listener.h"
#include "rtmp/handshake.h"
#include "rtmp/server_conn.h"

namespace lagwell::rtmp::testing {

// Both ends of a loopback TCP connection: a dialled and an accepted socket.
inline std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> loopbackPair() {
  auto l = platform::TcpListener::listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  auto dialled = platform::dialTcp(Context::withTimeoutForTest(std::chrono::seconds(10)), l->address());
  if (!dialled) throw std::runtime_error(dialled.error().message());
  auto accepted = l->accept();
  if (!accepted) throw std::runtime_error(accepted.error().message());
  return {std::make_unique<TcpConn>(std::move(*dialled)), std::make_unique<TcpConn>(std::move(*accepted))};
}

class ScriptedServer {
 public:
  // index counts connections from 0.
  using Script = std::function<void(int index, MessageReadWriter& rw, Conn& conn)>;

  explicit ScriptedServer(Script script, bool handshake = true) : script_(std::move(script)) {
    auto l = platform::TcpListener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_.emplace(std::move(*l));
    port = std::stoi(listener_->address().substr(listener_->address().rfind(':') + 1));
    acceptor_ = std::thread([this, handshake] {
      for (int index = 0;; ++index) {
        auto fd = listener_->accept();
        if (!fd) return;
        auto conn = std::make_shared<TcpConn>(std::move(*fd));
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        workers_.emplace_back([this, conn, index, handshake] {
          CountingReadWriter counters(*conn, *conn);
          if (handshake && !doServer(counters.reader, counters.writer, false).ok()) return;
          MessageReadWriter rw(counters.reader, counters.reader, counters.writer);
          script_(index, rw, *conn);
          conn->close();
        });
      }
    });
  }

  ~ScriptedServer() {
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->close();
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  int port = 0;

 private:
  Script script_;
  std::optional<platform::TcpListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::thread> workers_;
};

// Reads until a command arrives; other messages are skipped.
inline std::optional<CommandAMF0> nextCommand(MessageReadWriter& rw) {
  for (;;) {
    auto m = rw.read();
    if (!m) return std::nullopt;
    if (auto* c = std::get_if<CommandAMF0>(&*m)) return std::move(*c);
  }
}

inline CommandAMF0 reply(const CommandAMF0& to, std::string name, amf0::Data args, uint32_t msid = 0) {
  CommandAMF0 c;
  c.chunkStreamId = to.chunkStreamId;
  c.messageStreamId = msid;
  c.name = std::move(name);
  c.commandId = to.commandId;
  c.arguments = std::move(args);
  return c;
}

inline amf0::Object obj(std::initializer_list<std::pair<const char*, amf0::Value>> entries) {
  amf0::Object o;
  for (const auto& [k, v] : entries) o.entries.push_back({k, v});
  return o;
}

// Answers connect, createStream (with streamID) and publish as a platform
// does, keeping every command it saw; then reads until the client leaves.
struct PlatformScript {
  double streamID = 1;
  std::mutex mu;
  std::vector<CommandAMF0> seen;  // guarded by mu

  void run(MessageReadWriter& rw) {
    while (auto c = nextCommand(rw)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(*c);
      }
      if (c->name == "connect") {
        (void)rw.write(reply(*c, "_result", {obj({{"fmsVer", "FMS/3,0,1,123"}}), obj({{"level", "status"}})}));
      } else if (c->name == "createStream") {
        (void)rw.write(reply(*c, "_result", {amf0::Null{}, streamID}));
      } else if (c->name == "publish") {
        (void)rw.write(reply(*c, "onStatus",
                             {amf0::Null{}, obj({{"level", "status"}, {"code", "NetStream.Publish.Start"}})},
                             kPublishMessageStreamID));
      }
    }
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : seen) out.push_back(c.name);
    return out;
  }
};

// Accepts one connection with ServerConn, accepts its publish and collects
// the media until the encoder leaves.
class IngestHarness {
 public:
  IngestHarness() {
    auto l = platform::TcpListener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_.emplace(std::move(*l));
    port = std::stoi(listener_->address().substr(listener_->address().rfind(':') + 1));
    thread_ = std::thread([this] {
      auto fd = listener_->accept();
      if (!fd) return;
      auto sc = std::make_unique<ServerConn>(std::make_unique<TcpConn>(std::move(*fd)));
      {
        std::lock_guard lock(mu_);
        conn_ = sc->rw.get();
      }
      Status st = sc->initialize();
      if (st) st = sc->acceptConn();
      if (st) {
        std::lock_guard lock(mu_);
        url = sc->url;
        publish = sc->publish;
        app = sc->app();
        flashVer = sc->flashVer;
        fourCcList = sc->fourCcList;
      }
      if (st) st = sc->acceptAction();
      while (st) {
        auto m = sc->readWriter().read();
        if (!m) {
          st = m.error();
          break;
        }
        std::lock_guard lock(mu_);
        if (auto* media = std::get_if<RawMedia>(&*m)) this->media.push_back(*media);
        if (auto* c = std::get_if<CommandAMF0>(&*m)) commands.push_back(c->name);
      }
      std::lock_guard lock(mu_);
      end = st.error().message();
      conn_ = nullptr;
      done = true;
    });
  }

  ~IngestHarness() {
    listener_->close();
    {
      std::lock_guard lock(mu_);
      if (conn_ != nullptr) conn_->close();
    }
    thread_.join();
  }

  // Waits until the connection ended.
  bool waitDone(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (done) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  int port = 0;
  // Filled by the connection's thread; read them after waitDone().
  Url url;
  bool publish = false;
  std::string app;
  std::string flashVer;
  std::optional<amf0::StrictArray> fourCcList;
  std::vector<RawMedia> media;
  std::vector<std::string> commands;  // read after the publish was accepted
  std::string end;                    // the error that ended the connection
  bool done = false;

 private:
  std::optional<platform::TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;  // guards the results, done and conn_
  Conn* conn_ = nullptr;
};

}  // namespace lagwell::rtmp::testing
