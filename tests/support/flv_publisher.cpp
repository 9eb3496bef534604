#include "support/flv_publisher.h"

#include <algorithm>
#include <map>

#include "rtmp/handshake.h"
#include "rtmp/message.h"
#include "support/support.h"

namespace lagwell::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Chunk streams as the relay's senders use them.
constexpr uint8_t kVideoChunkStream = 6;
constexpr uint8_t kAudioChunkStream = 4;
constexpr uint8_t kDataChunkStream = 4;

// AMF0 string "@setDataFrame".
constexpr uint8_t kSetDataFrame[] = {0x02, 0x00, 0x0d, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};

std::vector<uint8_t> defaultGarbage() {
  // A complete chunk (type 0 header, chunk stream 3) of a 64-byte command
  // message whose body starts with no AMF0 marker: the chunk layer takes it,
  // the command decoder cannot.
  constexpr uint8_t kHeader[] = {0x03, 0, 0, 0, 0, 0, 64, 20, 0, 0, 0, 0};
  std::vector<uint8_t> g(sizeof kHeader + 64, 0xff);
  std::copy(std::begin(kHeader), std::end(kHeader), g.begin());
  return g;
}

uint32_t be(std::string_view d, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(d[pos + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

Result<std::vector<FlvTag>> loadFlv(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return errorf("{}: no such file", file.string());
  const std::string data = readFile(file);
  if (data.size() < 13 || data.compare(0, 3, "FLV") != 0) return errorf("{}: not an FLV file", file.string());
  std::vector<FlvTag> tags;
  size_t pos = size_t{be(data, 5, 4)} + 4;
  while (pos < data.size()) {
    if (pos + 11 > data.size()) return errorf("{}: tag header at {} cut short", file.string(), pos);
    FlvTag t;
    t.type = static_cast<uint8_t>(data[pos]) & 0x1f;
    const size_t size = be(data, pos + 1, 3);
    t.timestamp = be(data, pos + 7, 1) << 24 | be(data, pos + 4, 3);
    if (pos + 11 + size > data.size()) return errorf("{}: tag at {} runs past the end", file.string(), pos);
    t.body.assign(data.begin() + static_cast<std::ptrdiff_t>(pos + 11),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + 11 + size));
    tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return tags;
}

bool isHeaderTag(const FlvTag& tag) {
  const auto& b = tag.body;
  if (tag.type == 18) return true;
  if (b.size() < 2) return false;
  if (tag.type == 8) {
    const int format = b[0] >> 4;
    if (format == 10) return b[1] == 0;  // AAC AudioSpecificConfig
    if (format != 9) return false;
    int type = b[0] & 0x0f;
    if (type == 5) type = b[1] & 0x0f;  // multitrack: the carried packet type
    return type == 0 || type == 4;
  }
  if (tag.type == 9) {
    if ((b[0] & 0x80) == 0) return b[1] == 0;  // AVC or HEVC sequence header
    int type = b[0] & 0x0f;
    if (type == 6) type = b[1] & 0x0f;
    return type == 0 || type == 4 || type == 5;
  }
  return false;
}

bool isSequenceEnd(const FlvTag& tag) {
  const auto& b = tag.body;
  if (tag.type != 9 || b.size() < 2) return false;
  if ((b[0] & 0x80) == 0) return b[1] == 2;
  const int type = b[0] & 0x0f;
  return type == 2 || (type == 6 && (b[1] & 0x0f) == 2);
}

FlvPublisher::FlvPublisher(PublishOptions options) : opts_(std::move(options)) {
  bodies_.reserve(opts_.tags.size());
  for (const auto& t : opts_.tags) {
    const bool prefix = opts_.setDataFrame && t.type == 18 &&
                        !(t.body.size() >= sizeof kSetDataFrame &&
                          std::equal(std::begin(kSetDataFrame), std::end(kSetDataFrame), t.body.begin()));
    if (!prefix) {
      bodies_.push_back(SharedBytes::from(t.body));
      continue;
    }
    std::vector<uint8_t> b(std::begin(kSetDataFrame), std::end(kSetDataFrame));
    b.insert(b.end(), t.body.begin(), t.body.end());
    bodies_.push_back(SharedBytes::from(b));
  }
}

FlvPublisher::~FlvPublisher() { abort(); }

void FlvPublisher::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

Status FlvPublisher::wait(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    if (!started_) return Error("publisher not started");
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
      return errorf("still publishing after {} ms", limit.count());
    }
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (error_) return *error_;
  return okStatus();
}

void FlvPublisher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FlvPublisher::abort() {
  {
    std::lock_guard lock(mu_);
    aborting_ = true;
    if (conn_ != nullptr) conn_->close();
  }
  cancel_.cancel();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool FlvPublisher::published() const {
  std::lock_guard lock(mu_);
  return published_;
}

bool FlvPublisher::waitPublished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return published_ || done_; }) && published_;
}

bool FlvPublisher::peerClosed() const {
  std::lock_guard lock(mu_);
  return peerClosed_;
}

bool FlvPublisher::running() const {
  std::lock_guard lock(mu_);
  return started_ && !done_;
}

PublishCounts FlvPublisher::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::optional<Error> FlvPublisher::firstError() const {
  std::lock_guard lock(mu_);
  return error_;
}

void FlvPublisher::fail(Error e) {
  std::lock_guard lock(mu_);
  // What an abort breaks is the test's doing, not a failure.
  if (!error_ && !aborting_) error_ = std::move(e);
}

void FlvPublisher::attach(rtmp::Conn* conn) {
  std::lock_guard lock(mu_);
  conn_ = conn;
  if (conn_ != nullptr && aborting_) conn_->close();
}

bool FlvPublisher::ending() const {
  std::lock_guard lock(mu_);
  return stopping_ || aborting_;
}

bool FlvPublisher::aborted() const {
  std::lock_guard lock(mu_);
  return aborting_;
}

bool FlvPublisher::sleepUntil(Clock::time_point t) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, t, [&] { return stopping_ || aborting_; });
}

void FlvPublisher::run() {
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  };
  auto url = parseUrl(opts_.url);
  if (!url) {
    fail(Error::wrap("url", url.error()));
    return finish();
  }
  if (opts_.fault == PublishOptions::Fault::garbageAfterHandshake) {
    runGarbageAfterHandshake(*url);
    return finish();
  }

  rtmp::Client client;
  client.url = *url;
  if (auto st = client.initialize(cancel_.child(Clock::now() + opts_.connectTimeout)); !st) {
    fail(Error::wrap("connect", st.error()));
    return finish();
  }
  attach(client.conn());
  {
    std::lock_guard lock(mu_);
    published_ = true;
  }
  cv_.notify_all();

  if (sendTags(client)) {
    if (auto st = client.unpublish(); !st) fail(Error::wrap("unpublish", st.error()));
  }
  attach(nullptr);
  client.conn()->close();
  finish();
}

void FlvPublisher::runGarbageAfterHandshake(const Url& url) {
  auto tcp = rtmp::dialTcp(cancel_.child(Clock::now() + opts_.connectTimeout), rtmp::dialAddress(url));
  if (!tcp) return fail(Error::wrap("connect", tcp.error()));
  rtmp::TcpConn& conn = **tcp;
  attach(&conn);
  conn.setReadDeadline(Clock::now() + opts_.connectTimeout);
  conn.setWriteDeadline(Clock::now() + opts_.writeTimeout);
  if (auto st = rtmp::doClient(conn, conn, false, false); !st) {
    fail(Error::wrap("handshake", st.error()));
  } else {
    const auto garbage = opts_.garbage.empty() ? defaultGarbage() : opts_.garbage;
    if (auto w = conn.write(garbage); !w.ok()) {
      fail(Error::wrap("send", *w.error));
    } else {
      awaitPeerClose(conn);
    }
  }
  attach(nullptr);
  conn.close();
}

void FlvPublisher::awaitPeerClose(rtmp::Conn& conn) {
  uint8_t buf[4096];
  while (!ending()) {
    // Short read deadlines, so that stop() is seen while the peer says nothing.
    conn.setReadDeadline(Clock::now() + std::chrono::milliseconds(100));
    auto r = conn.read(buf);
    if (r.ok()) continue;
    if (r.error->is(std::errc::timed_out)) continue;
    std::lock_guard lock(mu_);
    if (!aborting_) peerClosed_ = true;
    return;
  }
}

bool FlvPublisher::fault(rtmp::Conn& conn) {
  switch (opts_.fault) {
    case PublishOptions::Fault::garbage: {
      const auto garbage = opts_.garbage.empty() ? defaultGarbage() : opts_.garbage;
      conn.setWriteDeadline(Clock::now() + opts_.writeTimeout);
      if (auto w = conn.write(garbage); !w.ok()) {
        fail(Error::wrap("send", *w.error));
      } else {
        awaitPeerClose(conn);
      }
      return false;
    }
    case PublishOptions::Fault::stall:
      sleepUntil(Clock::now() + std::chrono::hours(24));
      return !aborted();  // stop() ends a stalled stream cleanly
    case PublishOptions::Fault::drop:
      conn.close();
      return false;
    default:
      return !aborted();
  }
}

bool FlvPublisher::sendTags(rtmp::Client& client) {
  using Fault = PublishOptions::Fault;
  const auto& tags = opts_.tags;
  rtmp::Conn& conn = *client.conn();

  // The next loop starts one frame (or audio packet) after the last one of
  // each kind, so timestamps of every kind go on rising across loops.
  std::map<uint8_t, uint32_t> lastTs, lastGap;
  uint32_t firstTs = tags.empty() ? 0 : tags.front().timestamp;
  for (const auto& t : tags) {
    firstTs = std::min(firstTs, t.timestamp);
    if (auto it = lastTs.find(t.type); it != lastTs.end() && t.timestamp > it->second) {
      lastGap[t.type] = t.timestamp - it->second;
    }
    lastTs[t.type] = std::max(lastTs[t.type], t.timestamp);
  }
  uint32_t span = 1;
  for (const auto& [type, ts] : lastTs) span = std::max(span, ts + lastGap[type] - firstTs);

  const auto start = Clock::now();
  const auto sent = [&] {
    std::lock_guard lock(mu_);
    return counts_.tags;
  };
  for (int loop = 0; !tags.empty() && (opts_.loops == 0 || loop < opts_.loops); ++loop) {
    for (size_t i = 0; i < tags.size(); ++i) {
      const FlvTag& t = tags[i];
      if (loop > 0 && isHeaderTag(t)) continue;
      if (isSequenceEnd(t) && loop + 1 != opts_.loops) continue;
      if (opts_.fault != Fault::none && sent() == opts_.faultAfter) return fault(conn);
      const uint32_t ts = t.timestamp + static_cast<uint32_t>(loop) * span;
      if (!opts_.fast) {
        if (!sleepUntil(start + std::chrono::milliseconds(ts - firstTs))) return !aborted();
      } else if (ending()) {
        return !aborted();
      }
      const uint8_t cs = t.type == 9 ? kVideoChunkStream : t.type == 8 ? kAudioChunkStream : kDataChunkStream;
      rtmp::RawMedia m{.timestamp = std::chrono::milliseconds(ts),
                       .body = bodies_[i],
                       .messageStreamId = rtmp::kPublishMessageStreamID,
                       .chunkStreamId = cs,
                       .type = t.type};
      conn.setWriteDeadline(Clock::now() + opts_.writeTimeout);
      if (auto st = client.write(m); !st) {
        fail(Error::wrap("send", st.error()));
        return false;
      }
      std::lock_guard lock(mu_);
      ++counts_.tags;
      counts_.video += t.type == 9;
      counts_.audio += t.type == 8;
      counts_.data += t.type == 18;
      counts_.bytes += m.body.size();
    }
    std::lock_guard lock(mu_);
    ++counts_.loops;
  }
  // Fewer tags than faultAfter: the fault comes at the end.
  if (opts_.fault != Fault::none) return fault(conn);
  return !aborted();
}

}  // namespace lagwell::testing
