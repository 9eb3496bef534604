// A release server of the tests' own: HTTPS on loopback with a certificate
// authority made for the test (its certificate in a file that
// SSL_CERT_FILE can point at), and an Ed25519 key to sign manifests with.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/support.h"

namespace lagwell::testing {

class ReleaseServer {
 public:
  // Writes the authority's certificate into dir. The server's
  // certificate names 127.0.0.1 and localhost whatever address it listens on.
  explicit ReleaseServer(const std::filesystem::path& dir, std::string host = "127.0.0.1");
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "https://<host>:<port>"
  std::string base() const;
  const std::filesystem::path& caFile() const { return ca_; }
  // The signing key's public half as 64 hexadecimal digits.
  std::string publicKeyHex() const;
  // Standard Base64 of the Ed25519 signature of message.
  std::string sign(const std::string& message) const;

  // What GET path answers from now on (200 with these bytes).
  void put(const std::string& path, std::string body);
  // GET path answers 404 from now on.
  void remove(const std::string& path);
  int requests(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path ca_;
  std::string host_;
};

// Makes a test authority's certificate a root the program trusts while it
// lives. Linux's program takes OpenSSL's roots, so SSL_CERT_FILE names it
// (the only root then); Windows' takes the system's certificate store, so it
// goes into the user's roots, beside the others. Real Windows asks the user
// before a root is added; Wine doesn't, so only there: trusted() says
// whether it took, and a test that needs it skips otherwise.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::filesystem::path& caFile);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool trusted() const { return trusted_; }

 private:
  bool trusted_ = false;
  std::unique_ptr<ScopedEnv> env_;
  std::string added_;  // Windows: the certificate put among the roots (DER)
};

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256Hex(const std::string& bytes);

}  // namespace lagwell::testing
