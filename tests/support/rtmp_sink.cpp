#include "support/rtmp_sink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/tcp_conn.h"
#include "rtmp/server_conn.h"

namespace lagwell::testing {
namespace {

// AMF0 string "@setDataFrame", the prefix senders put before their metadata.
constexpr uint8_t kSetDataFrame[] = {0x02, 0x00, 0x0d, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};

}  // namespace

struct RtmpSink::Live {
  rtmp::Conn* conn = nullptr;  // set while the worker holds its ServerConn
  bool closing = false;        // the sink closes this connection
};

RtmpSink::RtmpSink(Options options) : opts_(std::move(options)), mode_(opts_.mode) {
  port_ = opts_.port;
  if (auto st = listen(); !st) ADD_FAILURE() << "sink: " << st.error().message();
}

RtmpSink::~RtmpSink() { close(); }

std::string RtmpSink::url(std::string_view app) const {
  const bool v6 = opts_.host.find(':') != std::string::npos;
  return fmt::format("rtmp://{}{}{}:{}/{}", v6 ? "[" : "", opts_.host, v6 ? "]" : "", port_, app);
}

WallClock::time_point RtmpSink::now() const { return opts_.clock ? opts_.clock() : WallClock::now(); }

Status RtmpSink::listen() {
  const bool v6 = opts_.host.find(':') != std::string::npos;
  auto l = platform::TcpListener::listen(fmt::format("{}{}{}:{}", v6 ? "[" : "", opts_.host, v6 ? "]" : "", port_));
  if (!l) return l.error();
  port_ = std::stoi(l->address().substr(l->address().rfind(':') + 1));
  listener_.emplace(std::move(*l));
  acceptor_ = std::thread([this, &listener = *listener_] { acceptLoop(listener); });
  return okStatus();
}

void RtmpSink::acceptLoop(platform::TcpListener& listener) {
  for (;;) {
    auto fd = listener.accept();
    if (!fd) return;  // close() ended the listener
    if (opts_.receiveBuffer > 0) (void)platform::setReceiveBufferSize(*fd, opts_.receiveBuffer);
    std::lock_guard lock(mu_);
    const size_t index = connections_.size();
    connections_.push_back({now()});
    if (mode_ == Mode::refuse) {
      fd->reset();
      connections_.back().refused = true;
      connections_.back().ended = connections_.back().accepted;
      connections_.back().error = "refused";
    } else {
      auto live = std::make_shared<Live>();
      live_.push_back(live);
      workers_.emplace_back([this, live, fd = std::move(*fd), index]() mutable { serve(live, std::move(fd), index); });
    }
    cv_.notify_all();
  }
}

void RtmpSink::serve(std::shared_ptr<Live> live, platform::Fd fd, size_t connection) {
  auto tcp = std::make_unique<rtmp::TcpConn>(std::move(fd));
  const platform::Fd& socket = tcp->socket().handle();  // the ServerConn keeps it open until the end
  auto sc = std::make_unique<rtmp::ServerConn>(std::move(tcp));
  {
    std::lock_guard lock(mu_);
    live->conn = sc->rw.get();
    if (live->closing) live->conn->close();
  }
  Status st = sc->initialize();
  if (st) st = sc->acceptConn();
  if (st && !sc->publish) st = Error("only publishing is supported");
  // Stamped before the answer goes out, so that it comes before anything
  // the sender does in response.
  const auto accepted = now();
  if (st) st = sc->acceptAction();

  std::optional<size_t> pub;
  if (st) {
    SinkPublish p;
    p.connection = connection;
    p.app = sc->app();
    p.tcUrl = sc->tcURL();
    p.url = sc->url.toString();
    p.query = sc->url.rawQuery;
    std::string tcPath = "/";
    if (auto tc = parseUrl(sc->tcURL()); tc && !tc->path.empty()) tcPath = tc->path;
    if (!tcPath.ends_with('/')) tcPath += '/';
    p.key = sc->url.path.starts_with(tcPath) ? sc->url.path.substr(tcPath.size()) : sc->url.path;
    p.started = accepted;
    std::lock_guard lock(mu_);
    pub = publishes_.size();
    publishes_.push_back(std::move(p));
    connections_[connection].publish = pub;
    cv_.notify_all();
  }

  size_t media = 0;
  bool leave = false;
  while (st && !leave) {
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (live->closing) {
          st = Error("closed by the sink");
          break;
        }
        if (mode_ != Mode::stall || media < opts_.stallAfter) break;
        // Nobody reads while stalled; a sender that gives up is still seen
        // (under Wine only one that resets: one that closes ends the publish
        // once the sink reads again or closes).
        if (platform::peerGone(socket)) {
          st = Error("the sender closed the stalled connection");
          break;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    if (!st) break;
    auto m = sc->readWriter().read();
    const auto at = now();
    if (!m) {
      st = m.error();
      break;
    }
    std::lock_guard lock(mu_);
    if (auto* rm = std::get_if<rtmp::RawMedia>(&*m)) {
      messages_.push_back({at, rm->timestamp, rm->type, rm->chunkStreamId, rm->messageStreamId, rm->body, *pub});
      ++media;
    } else if (auto* c = std::get_if<rtmp::CommandAMF0>(&*m)) {
      SinkPublish& p = publishes_[*pub];
      p.commands.push_back(c->name);
      if ((c->name == "FCUnpublish" || c->name == "deleteStream") && !p.unpublished) p.unpublished = at;
      leave = c->name == "deleteStream" && opts_.closeAfterDeleteStream;
    }
    cv_.notify_all();
  }

  {
    std::lock_guard lock(mu_);
    SinkConnection& c = connections_[connection];
    c.ended = now();
    c.error = st ? "" : st.error().message();
    if (pub) {
      SinkPublish& p = publishes_[*pub];
      p.ended = c.ended;
      p.error = c.error;
      p.end = p.unpublished ? SinkEnd::unpublished : live->closing ? SinkEnd::closedBySink : SinkEnd::dropped;
    }
    live->conn = nullptr;
    std::erase(live_, live);
    cv_.notify_all();
  }
  sc.reset();  // closes the socket
}

void RtmpSink::setMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  cv_.notify_all();
}

void RtmpSink::dropConnections() {
  std::lock_guard lock(mu_);
  for (auto& live : live_) {
    live->closing = true;
    if (live->conn != nullptr) live->conn->close();
  }
  cv_.notify_all();
}

void RtmpSink::close() {
  if (listener_) listener_->close();  // wakes accept()
  if (acceptor_.joinable()) acceptor_.join();
  listener_.reset();
  dropConnections();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

Status RtmpSink::restart() {
  close();
  return listen();
}

std::vector<SinkMessage> RtmpSink::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<SinkMessage> RtmpSink::messages(size_t publish) const {
  std::lock_guard lock(mu_);
  std::vector<SinkMessage> out;
  std::copy_if(messages_.begin(), messages_.end(), std::back_inserter(out),
               [&](const SinkMessage& m) { return m.publish == publish; });
  return out;
}

std::vector<FlvTag> RtmpSink::tags(size_t publish) const {
  std::vector<FlvTag> out;
  for (const auto& m : messages(publish)) {
    FlvTag t;
    t.type = m.type;
    t.timestamp = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(m.timestamp).count());
    auto body = m.body.span();
    if (m.type == 18 && body.size() >= sizeof kSetDataFrame &&
        std::equal(std::begin(kSetDataFrame), std::end(kSetDataFrame), body.begin())) {
      body = body.subspan(sizeof kSetDataFrame);
    }
    t.body.assign(body.begin(), body.end());
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<SinkPublish> RtmpSink::publishes() const {
  std::lock_guard lock(mu_);
  return publishes_;
}

std::vector<SinkConnection> RtmpSink::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool RtmpSink::waitForMessages(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return messages_.size() >= n; });
}

bool RtmpSink::waitForPublishes(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return publishes_.size() >= n; });
}

bool RtmpSink::waitForConnections(size_t n, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return connections_.size() >= n; });
}

bool RtmpSink::waitForEnd(size_t publish, std::chrono::milliseconds limit) const {
  return waitFor(limit, [&] { return publish < publishes_.size() && publishes_[publish].end != SinkEnd::open; });
}

}  // namespace lagwell::testing
