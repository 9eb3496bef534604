/*
 * Opens a publishing session on an RTMP server: connect the socket, add TLS where the scheme asks
 * for it, shake hands, then exchange the connect and publish commands. Authentication takes up to
 * three rounds, each on a fresh connection, with the round number, salt and challenge carried over
 * in the Client. A session counts as published only after the server has confirmed it, and media
 * calls and the closing commands depend on that setup having succeeded. During the handshake and
 * the commands a helper thread closes the socket if the context ends, which is what frees a
 * blocked read.
 */
#include "rtmp/client.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <thread>

#include "base/encoding.h"
#include "rtmp/handshake.h"

namespace lagwell::rtmp {
namespace {

constexpr uint32_t kWindowAckSize = 2500000;
constexpr uint32_t kPeerBandwidth = 2500000;
constexpr uint8_t kPeerBandwidthDynamic = 2;
// Far above the protocol's default of 128: a body of 100000 bytes takes 2 chunks instead of 782.
constexpr uint32_t kClientChunkSize = 65536;
constexpr auto kUnpublishWait = std::chrono::seconds(2);

std::string base64Md5(std::string_view text) {
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return encodeBase64(std::span<const uint8_t>(digest, len));
}

Result<std::string> randomUuidHex() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Error("random source failed");
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB becomes
  // 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return encodeHex(b);
}

CommandAMF0 command(uint8_t cs, uint32_t msid, std::string name, int64_t id, amf0::Data args) {
  return CommandAMF0{cs, msid, std::move(name), id, std::move(args)};
}

// An answer other than the one asked for, in the platform's own words where
// it gave some: "the platform refused the stream: Already publishing
// (NetStream.Publish.BadName)".
Error refusal(std::string_view what, const CommandAMF0& c) {
  // The first argument of an answer is the command object or null; the details come second.
  const amf0::Value* info = c.arguments.size() >= 2 ? &c.arguments[1] : nullptr;
  const amf0::Value* desc = info != nullptr ? info->get("description") : nullptr;
  const amf0::Value* code = info != nullptr ? info->get("code") : nullptr;
  std::string said = desc != nullptr && desc->is<std::string>() ? *desc->as<std::string>() : "";
  if (code != nullptr && code->is<std::string>() && !code->as<std::string>()->empty()) {
    said = said.empty() ? *code->as<std::string>() : fmt::format("{} ({})", said, *code->as<std::string>());
  }
  // Without a usable description or code the whole answer is quoted, so the error is never left
  // without a cause.
  if (said.empty()) said = fmt::format("it answered {} {}", c.name, amf0::toString(c.arguments));
  return errorf("the platform refused {}: {}", what, said);
}

}  // namespace

UrlParts splitURL(const Url& u) {
  Url t = u;
  t.user.reset();
  t.fragment.clear();
  t.rawFragment.clear();
  UrlParts p;
  p.tcUrl = t.toString();
  p.app = u.requestUri();
  if (p.app.starts_with('/')) p.app.erase(0, 1);
  p.key = u.fragment;
  return p;
}

std::string authResponse(std::string_view user, std::string_view password, std::string_view salt,
                         std::string_view challenge, std::string_view clientChallenge) {
  // The second round takes the base64 text of the first digest, not its raw bytes. The order of
  // the joined parts matters, since the server computes the same value to compare.
  std::string h = base64Md5(std::string(user) + std::string(salt) + std::string(password));
  return base64Md5(h + std::string(challenge) + std::string(clientChallenge));
}

std::string dialAddress(const Url& u) {
  // With a port present, host already holds "host:port" and is used as it stands.
  if (!u.port().empty()) return u.host;
  std::string host = u.hostname();
  std::string port = u.scheme == "rtmps" ? "443" : "1935";
  // A colon in the bare host name means an IPv6 address, which needs brackets to keep its own
  // colons apart from the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Marks the failure as one that initialize() answers with another attempt. The error text is
// dropped there, so callers don't see it.
Error Client::retryError() {
  retry_ = true;
  return Error("auth");
}

Status Client::initialize(const Context& ctx) {
  if (url.scheme != "rtmp" && url.scheme != "rtmps") return errorf("unsupported scheme: {}", url.scheme);
  // Ends after three attempts at most, because connectCommand() asks for a retry only in states 0
  // and 1.
  for (;;) {
    retry_ = false;
    Status st = attempt(ctx);
    if (!st && retry_) {
      ++authState_;
      continue;
    }
    return st;
  }
}

Status Client::attempt(const Context& ctx) {
  // Torn down from the top: the reader and writer use the counter, and the counter uses the
  // connection.
  rw_.reset();
  counted_.reset();
  nconn_.reset();
  publishedKey_.clear();

  std::string address = dialAddress(url);
  // Only a starting value; both branches below replace it.
  Result<std::unique_ptr<Conn>> dialed = Error("no dialer");
  if (dialContext) {
    dialed = dialContext(ctx, "tcp", address);
  } else {
    auto tcp = dialTcp(ctx, address);
    if (tcp) {
      dialed = std::unique_ptr<Conn>(std::move(*tcp));
    } else {
      dialed = tcp.error();
    }
  }
  if (!dialed) return dialed.error();
  std::unique_ptr<Conn> conn = std::move(*dialed);
  if (url.scheme == "rtmps") {
    TlsConfig config = tlsConfig.value_or(TlsConfig{});
    if (config.serverName.empty()) config.serverName = url.hostname();
    auto tls = tlsClient(std::move(conn), config);
    if (!tls) return tls.error();
    conn = std::move(*tls);
  }
  nconn_ = std::move(conn);

  // The watcher closes the socket when the context ends before the attempt does.
  Context attemptCtx = ctx.child();
  std::atomic<bool> finished{false};
  // A plain pointer is enough here, since nconn_ is not reset before the watcher has been joined.
  Conn* watched = nconn_.get();
  std::thread watcher([&attemptCtx, &finished, watched] {
    attemptCtx.wait();
    if (!finished.load()) watched->close();
  });
  Status st = openAndPublish();
  // The order matters. finished is set before cancel() wakes the watcher, which would otherwise
  // close a connection that is still wanted. The join comes before the return because the thread
  // refers to local variables.
  finished = true;
  attemptCtx.cancel();
  watcher.join();

  // After a failure conn() is null again and write(), queue() and flush() report "not connected".
  if (!st) {
    rw_.reset();
    counted_.reset();
    nconn_.reset();
    publishedKey_.clear();
  }
  return st;
}

Status Client::openAndPublish() {
  // The handshake is read through the counter too, so its bytes are part of the count that
  // acknowledgements are based on.
  counted_ = std::make_unique<CountingReader>(*nconn_);
  if (auto st = doClient(*counted_, *nconn_, false, false); !st) return st;
  rw_ = std::make_unique<MessageReadWriter>(*counted_, *counted_, *nconn_);
  if (auto st = rw_->write(SetWindowAckSize{kWindowAckSize}); !st) return st;
  if (auto st = rw_->write(SetPeerBandwidth{kPeerBandwidth, kPeerBandwidthDynamic}); !st) return st;
  if (auto st = rw_->write(SetChunkSize{kClientChunkSize}); !st) return st;
  if (auto st = connectCommand(); !st) return st;
  return publishCommands();
}

Result<CommandAMF0> Client::readCommandResult(int64_t id) {
  for (;;) {
    auto msg = rw_->read();
    if (!msg) return msg.error();
    auto* c = std::get_if<CommandAMF0>(&*msg);
    if (c == nullptr) continue;
    // An answer normally repeats the command's ID, but a result or error with ID 0 is accepted as
    // well. Whatever else arrives meanwhile is dropped. A match may still be a refusal, so callers
    // have to check the name.
    if (c->commandId == id || (c->commandId == 0 && (c->name == "_result" || c->name == "_error"))) {
      return std::move(*c);
    }
  }
}

Result<CommandAMF0> Client::waitOnStatus(int64_t id) {
  for (;;) {
    auto msg = rw_->read();
    if (!msg) return msg.error();
    auto* c = std::get_if<CommandAMF0>(&*msg);
    if (c == nullptr) continue;
    // Status messages commonly carry ID 0 instead of the ID of the publish command, hence the
    // second test.
    if (c->commandId == id || (c->commandId == 0 && c->name == "onStatus")) return std::move(*c);
  }
}

Status Client::connectCommand() {
  UrlParts parts = splitURL(url);
  std::string user = url.user ? url.user->username : "";
  // Round 1 sends only the user name, to which the server replies with a salt and a challenge.
  // Round 2 answers with those, saved from the previous connection, and with a new client
  // challenge. Both app and tcUrl carry the addition.
  if (authState_ == 1) {
    std::string extra = "?authmod=adobe&user=" + user;
    parts.app += extra;
    parts.tcUrl += extra;
  } else if (authState_ == 2) {
    auto clientChallenge = randomUuidHex();
    if (!clientChallenge) return clientChallenge.error();
    std::string password = url.user ? url.user->password : "";
    std::string response = authResponse(user, password, authSalt_, authChallenge_, *clientChallenge);
    std::string extra = "?authmod=adobe&user=" + user + "&challenge=" + *clientChallenge + "&response=" + response;
    parts.app += extra;
    parts.tcUrl += extra;
  }

  amf0::Object obj;
  obj.entries = {{"app", parts.app}, {"flashVer", "LNX 9,0,124,2"}, {"tcUrl", parts.tcUrl}, {"objectEncoding", 0}};
  if (auto st = rw_->write(command(3, 0, "connect", 1, {obj})); !st) return st;

  auto res = readCommandResult(1);
  if (!res) return res.error();
  if (res->name == "_result") return okStatus();
  if (res->name != "_error") return refusal("the connection", *res);

  const amf0::Value* info = res->arguments.size() >= 2 ? &res->arguments[1] : nullptr;
  const amf0::Value* desc = info != nullptr ? info->get("description") : nullptr;
  if (desc == nullptr || !desc->is<std::string>()) return refusal("the connection", *res);
  const std::string& text = *desc->as<std::string>();

  // The server's first demand for credentials. Meeting it again in a later round means the user
  // name did not get the exchange any further, so it ends as an error.
  if (text == "code=403 need auth; authmod=adobe") {
    if (!url.user) return Error("credentials are required");
    if (authState_ == 0) return retryError();
    return Error("authentication error");
  }
  constexpr std::string_view kChallengePrefix = "authmod=adobe ?";
  if (text.starts_with(kChallengePrefix)) {
    std::string_view rest = std::string_view(text).substr(kChallengePrefix.size());
    std::string reason;
    // Each item is cut at its first "=", so a value such as "ab==" keeps its padding. After the
    // prefix, "reason=needauth&salt=ab&challenge=cd" leaves salt "ab" and challenge "cd" for the
    // next round.
    for (const std::string_view pair : queryItems(rest)) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = pair.substr(0, eq);
      std::string v(pair.substr(eq + 1));
      if (k == "salt") authSalt_ = v;
      if (k == "challenge") authChallenge_ = v;
      if (k == "reason") reason = v;
    }
    // Only round 1 may go on from here. The same demand in round 2 means that the response was not
    // accepted, and another try would repeat it.
    if (reason == "needauth" && !authSalt_.empty() && !authChallenge_.empty() && authState_ == 1) {
      return retryError();
    }
    return Error("authentication error");
  }
  return refusal("the connection", *res);
}

Status Client::publishCommands() {
  const std::string key = splitURL(url).key;
  // The answers to this command and the next are not waited for; the wait for ID 4 below skips
  // over them.
  if (auto st = rw_->write(command(3, 0, "releaseStream", 2, {amf0::Null{}, key})); !st) return st;
  if (auto st = rw_->write(command(3, 0, "FCPublish", 3, {amf0::Null{}, key})); !st) return st;
  if (auto st = rw_->write(command(3, 0, "createStream", 4, {amf0::Null{}})); !st) return st;
  auto created = readCommandResult(4);
  if (!created) return created.error();
  const double* streamID = created->arguments.size() >= 2 ? created->arguments[1].as<double>() : nullptr;
  // The refusal is tested before the number, because an error has its details where a result has
  // the stream ID.
  if (created->name != "_result") return refusal("a stream", *created);
  // Media goes out on message stream 1 (RawMedia's MessageStreamID).
  if (streamID == nullptr || *streamID != 1) {
    return errorf("the platform gave stream {} instead of 1",
                  streamID != nullptr ? fmt::format("{}", *streamID) : "none");
  }

  if (auto st = rw_->write(command(4, kPublishMessageStreamID, "publish", 5, {amf0::Null{}, key, "live"})); !st) {
    return st;
  }
  auto status = waitOnStatus(5);
  if (!status) return status.error();
  const amf0::Value* info = status->arguments.size() >= 2 ? &status->arguments[1] : nullptr;
  const amf0::Value* level = info != nullptr ? info->get("level") : nullptr;
  // A refused publish also arrives as onStatus, with another level such as "error", so the name
  // alone proves nothing.
  if (status->name != "onStatus" || level == nullptr || !level->is<std::string>() ||
      *level->as<std::string>() != "status") {
    return refusal("the stream", *status);
  }
  // Set only once the server has agreed: unpublish() takes a key here as the sign that there is a
  // stream to end.
  publishedKey_ = key;
  return okStatus();
}

Status Client::write(const Message& m) {
  if (!rw_) return Error("not connected");
  return rw_->write(m);
}

Status Client::queue(const RawMedia& m) {
  if (!rw_) return Error("not connected");
  return rw_->queue(m);
}

Status Client::flush() {
  if (!rw_) return Error("not connected");
  return rw_->flush();
}

Status Client::unpublish() {
  if (publishedKey_.empty() || !rw_) return okStatus();
  if (auto st = rw_->write(command(3, 0, "FCUnpublish", 6, {amf0::Null{}, publishedKey_})); !st) return st;
  // The stream is known to be 1, since publishCommands() accepts no other.
  if (auto st = rw_->write(command(3, 0, "deleteStream", 7, {amf0::Null{}, 1})); !st) return st;
  // One fixed point in time for the whole drain, not renewed by each read. The loop discards raw
  // bytes until the server closes, the time is up or a read fails, and none of these is reported
  // as an error. It reads past the chunk layer, so rw_ can't read messages afterwards.
  nconn_->setReadDeadline(std::chrono::steady_clock::now() + kUnpublishWait);
  std::vector<uint8_t> sink(4096);
  while (counted_->read(sink).ok()) {
  }
  return okStatus();
}

}  // namespace lagwell::rtmp
