// The client side of one connection to a platform's ingest server: dial
// (TCP or TLS), handshake, "connect" with Adobe-style authentication when the
// server asks for it, "publish", media writes, and a clean Unpublish.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/url.h"
#include "rtmp/bytecounter.h"
#include "rtmp/message.h"
#include "rtmp/tls.h"

namespace lagwell::rtmp {

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials and publishes. The context bounds the whole call: when it ends
  // first, the socket is closed and the call fails with the socket's error.
  Status initialize(const Context& ctx);
  // Writes one message (the relay writes RawMedia).
  Status write(const Message& m);
  // Queues media; it goes out with the next flush() or write().
  Status queue(const RawMedia& m);
  Status flush();
  // Ends the stream on the platform ("FCUnpublish", "deleteStream") and gives
  // it 2 seconds to answer. Does nothing when nothing was published.
  Status unpublish();

  // The socket after initialize(), for deadlines and close(); nullptr before.
  Conn* conn() { return nconn_.get(); }
  const std::string& publishedKeyForTest() const { return publishedKey_; }

  Url url;  // the stream key travels in the fragment
  bool publish = true;
  std::optional<TlsConfig> tlsConfig;
  DialFunc dialContext;  // a plain TCP dialer when empty

 private:
  Status attempt(const Context& ctx);
  Status openAndPublish();
  Status connectCommand();
  Status publishCommands();
  Result<CommandAMF0> readCommandResult(int64_t id);
  Result<CommandAMF0> waitOnStatus(int64_t id);
  Error retryError();

  std::unique_ptr<Conn> nconn_;
  std::unique_ptr<CountingReader> counted_;  // the chunk stream acknowledges what it read
  std::unique_ptr<MessageReadWriter> rw_;
  int authState_ = 0;  // 0 plain, 1 user name sent, 2 challenge answered
  bool retry_ = false;
  std::string publishedKey_;
  std::string authSalt_;
  std::string authChallenge_;
};

// Pieces of a destination URL: tcUrl (no fragment, no user information), app
// (path and query without the leading "/") and the stream key (fragment).
struct UrlParts {
  std::string tcUrl;
  std::string app;
  std::string key;
};
UrlParts splitURL(const Url& u);

// The Adobe authentication answer: base64(md5(base64(md5(user salt password))
// challenge clientChallenge)).
std::string authResponse(std::string_view user, std::string_view password, std::string_view salt,
                         std::string_view challenge, std::string_view clientChallenge);

// "host:port" to dial: 1935 for rtmp and 443 for rtmps when the URL has none.
std::string dialAddress(const Url& u);

}  // namespace lagwell::rtmp
