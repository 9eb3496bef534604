// The server side of one connection from an encoder: handshake, "connect",
// "createStream" and "publish". Acceptance is split so that the caller can
// look the published path up before the encoder is told that publishing
// started.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/url.h"
#include "rtmp/bytecounter.h"
#include "rtmp/message.h"
#include "rtmp/rc4.h"

namespace lagwell::rtmp {

class ServerConn {
 public:
  explicit ServerConn(std::unique_ptr<Conn> rw) : rw(std::move(rw)) {}
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Handshake and the "connect" command.
  Status initialize();
  // Answers "connect" and reads up to "publish" (or "play").
  Status acceptConn();
  // Tells the encoder that publishing started.
  Status acceptAction();

  // The typed reader-writer, for reading media after acceptAction().
  MessageReadWriter& readWriter() { return *rw_; }

  const std::string& app() const { return app_; }
  const std::string& tcURL() const { return tcURL_; }

  std::unique_ptr<Conn> rw;
  std::optional<amf0::StrictArray> fourCcList;  // codecs the encoder can send
  std::string flashVer;
  Url url;               // tcUrl joined with the stream key
  bool publish = false;  // false: the client asked to play

 private:
  uint8_t connectChunkStreamID_ = 0;
  int64_t connectCommandID_ = 0;
  std::string app_;
  std::string tcURL_;
  std::optional<CommandAMF0> actionCommand_;
  bool actionAccepted_ = false;

  std::unique_ptr<CountingReadWriter> counters_;
  std::unique_ptr<Rc4Reader> rc4Reader_;
  std::unique_ptr<Rc4Writer> rc4Writer_;
  std::unique_ptr<MessageReadWriter> rw_;
};

// Joins a tcUrl and the stream key of a publish command into the URL of the
// published stream: the key's path is appended to the path, its query to
// the query.
Result<Url> joinURL(std::string_view tcURL, std::string_view key);

// Drops the Adobe authentication pairs (authmod, user, challenge, response)
// from a tcUrl's query.
std::string stripAuthParams(std::string_view tcURL);

}  // namespace lagwell::rtmp
