#include "support/rtmp_player.h"

#include "base/url.h"
#include "rtmp/bytecounter.h"
#include "rtmp/client.h"
#include "rtmp/handshake.h"
#include "rtmp/message.h"

namespace lagwell::testing {
namespace {

constexpr uint32_t kWindowAckSize = 2500000;
// A play goes on the stream's own chunk stream, as Flash players send it.
constexpr uint8_t kPlayChunkStream = 8;
constexpr auto kDialLimit = std::chrono::seconds(10);

rtmp::CommandAMF0 command(uint8_t cs, uint32_t msid, std::string name, int64_t id, rtmp::amf0::Data args) {
  return rtmp::CommandAMF0{cs, msid, std::move(name), id, std::move(args)};
}

// The "code" of an onStatus, or "".
std::string statusCode(const rtmp::CommandAMF0& c) {
  const rtmp::amf0::Value* info = c.arguments.size() >= 2 ? &c.arguments[1] : nullptr;
  const rtmp::amf0::Value* code = info != nullptr ? info->get("code") : nullptr;
  return code != nullptr && code->is<std::string>() ? *code->as<std::string>() : "";
}

}  // namespace

RtmpPlayer::RtmpPlayer(std::string url) : url_(std::move(url)) {
  thread_ = std::thread([this] { run(); });
}

RtmpPlayer::~RtmpPlayer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (conn_ != nullptr) conn_->close();
  }
  thread_.join();
}

void RtmpPlayer::run() {
  Status st = play();
  std::lock_guard lock(mu_);
  error_ = st ? "ended" : st.error().message();
  conn_ = nullptr;
  cv_.notify_all();
}

Status RtmpPlayer::play() {
  auto url = parseUrl(url_);
  if (!url) return url.error();
  const rtmp::UrlParts parts = rtmp::splitURL(*url);
  auto tcp = rtmp::dialTcp(Context::withTimeoutForTest(kDialLimit), rtmp::dialAddress(*url));
  if (!tcp) return Error::wrap("dial", tcp.error());
  rtmp::Conn* conn = nullptr;
  {
    // Kept until the player goes: the destructor may close it while this
    // thread still reads.
    std::lock_guard lock(mu_);
    if (closing_) return Error("closed");
    own_ = std::move(*tcp);
    conn = conn_ = own_.get();
  }
  rtmp::CountingReader counted(*conn);
  if (auto st = rtmp::doClient(counted, *conn, false, false); !st) return Error::wrap("handshake", st.error());
  rtmp::MessageReadWriter rw(counted, counted, *conn);
  if (auto st = rw.write(rtmp::SetWindowAckSize{kWindowAckSize}); !st) return st;
  rtmp::amf0::Object obj;
  obj.entries = {{"app", parts.app}, {"flashVer", "LNX 9,0,124,2"}, {"tcUrl", parts.tcUrl}, {"objectEncoding", 0}};
  if (auto st = rw.write(command(3, 0, "connect", 1, {obj})); !st) return st;
  if (auto st = rw.write(command(3, 0, "createStream", 2, {rtmp::amf0::Null{}})); !st) return st;

  uint32_t stream = 0;
  for (;;) {
    auto m = rw.read();
    const auto at = WallClock::now();
    if (!m) return m.error();
    if (auto* rm = std::get_if<rtmp::RawMedia>(&*m)) {
      if (rm->type != 8 && rm->type != 9) continue;
      std::lock_guard lock(mu_);
      messages_.push_back({at, rm->timestamp, rm->type, rm->chunkStreamId, rm->messageStreamId, rm->body, 0});
      cv_.notify_all();
      continue;
    }
    auto* c = std::get_if<rtmp::CommandAMF0>(&*m);
    if (c == nullptr) continue;
    if (c->name == "_error") return errorf("the server refused: {}", rtmp::toString(*c));
    if (c->name == "_result" && c->commandId == 2) {
      const double* id = c->arguments.size() >= 2 ? c->arguments[1].as<double>() : nullptr;
      if (id == nullptr) return Error("createStream gave no stream");
      stream = static_cast<uint32_t>(*id);
      if (auto st = rw.write(command(kPlayChunkStream, stream, "play", 0, {rtmp::amf0::Null{}, parts.key})); !st)
        return st;
    }
    if (c->name == "onStatus") {
      const std::string code = statusCode(*c);
      if (code == "NetStream.Play.Start" || code == "NetStream.Play.Reset") {
        std::lock_guard lock(mu_);
        playing_ = true;
        cv_.notify_all();
      } else if (code.find("Failed") != std::string::npos || code.find("NotFound") != std::string::npos) {
        return errorf("the server refused the play: {}", code);
      }
    }
  }
}

bool RtmpPlayer::waitPlaying(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return playing_ || error_; }) && playing_;
}

bool RtmpPlayer::waitForMessages(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return messages_.size() >= n || error_; }) && messages_.size() >= n;
}

std::vector<SinkMessage> RtmpPlayer::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::optional<std::string> RtmpPlayer::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace lagwell::testing
