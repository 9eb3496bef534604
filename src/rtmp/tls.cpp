#include "rtmp/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/mutex.h"
#include "platform/net_address.h"
#include "platform/trusted_roots.h"

namespace lagwell::rtmp {
namespace {

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The TLS engine reads and writes through the inner connection, so its
// deadlines and close() apply to TLS traffic as well.
class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> inner, SSL_CTX* ctx) : inner_(std::move(inner)), ctx_(ctx) {}
  ~TlsConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  Status init(const std::string& serverName) {
    static BIO_METHOD* method = makeMethod();
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return Error("tls: " + sslErrorText());
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return Error("tls: " + sslErrorText());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    const bool isIp = platform::isIpAddress(serverName);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (isIp) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) return Error("tls: bad server address");
    } else {
      SSL_set_tlsext_host_name(ssl_, serverName.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_, serverName.c_str()) != 1) return Error("tls: bad server name");
    }
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    return okStatus();
  }

  IoResult read(std::span<uint8_t> buf) override {
    MutexLock lock(mu_);
    if (auto err = handshakeLocked()) return {0, *err};
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (rc == 1) return {n, std::nullopt};
    return {0, failure(rc, true)};
  }

  IoResult write(std::span<const uint8_t> buf) override {
    MutexLock lock(mu_);
    if (auto err = handshakeLocked()) return {0, *err};
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = 0;
      int rc = SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
      if (rc != 1) return {done, failure(rc, false)};
      done += n;
    }
    return {done, std::nullopt};
  }

  void close() override { inner_->close(); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::optional<Error> handshakeLocked() REQUIRES(mu_) {
    if (handshakeDone_) return std::nullopt;
    if (handshakeError_) return handshakeError_;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      handshakeDone_ = true;
      return std::nullopt;
    }
    Error err = failure(rc, false);
    if (SSL_get_verify_result(ssl_) != X509_V_OK) {
      err = Error(fmt::format("tls: failed to verify certificate: {}",
                              X509_verify_cert_error_string(SSL_get_verify_result(ssl_))));
    }
    handshakeError_ = err;
    return err;
  }

  // The inner connection's own error when it caused the failure.
  Error failure(int rc, bool reading) REQUIRES(mu_) {
    int code = SSL_get_error(ssl_, rc);
    if (innerError_) {
      Error e = *innerError_;
      innerError_.reset();
      ERR_clear_error();
      return e;
    }
    if (code == SSL_ERROR_ZERO_RETURN) return eofError();
    if (code == SSL_ERROR_SYSCALL && reading) return eofError();
    return Error("tls: " + sslErrorText());
  }

  static BIO_METHOD* makeMethod() {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lagwell conn");
    BIO_meth_set_read_ex(m, [](BIO* b, char* data, size_t len, size_t* got) -> int {
      auto* self = static_cast<TlsConn*>(BIO_get_data(b));
      self->mu_.assertHeld();  // OpenSSL calls back from within read() and write()
      IoResult r = self->inner_->read(std::span(reinterpret_cast<uint8_t*>(data), len));
      *got = r.n;
      if (r.n > 0) return 1;
      if (r.error) self->innerError_ = isEOF(*r.error) ? std::nullopt : r.error;
      return 0;
    });
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t len, size_t* written) -> int {
      auto* self = static_cast<TlsConn*>(BIO_get_data(b));
      self->mu_.assertHeld();  // OpenSSL calls back from within read() and write()
      IoResult r = self->inner_->write(std::span(reinterpret_cast<const uint8_t*>(data), len));
      *written = r.n;
      if (r.error) {
        self->innerError_ = r.error;
        return 0;
      }
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }

  std::unique_ptr<Conn> inner_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  // Guards the TLS engine (ssl_, the flags and innerError_): OpenSSL objects
  // are not safe for concurrent use. close() does not take it.
  Mutex mu_;
  bool handshakeDone_ GUARDED_BY(mu_) = false;
  std::optional<Error> handshakeError_ GUARDED_BY(mu_);
  std::optional<Error> innerError_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> raw, const TlsConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (config.caFile.empty()) {
    if (auto st = platform::addTrustedRoots(SSL_CTX_get_cert_store(ctx)); !st) {
      SSL_CTX_free(ctx);
      return Error("tls: " + st.error().message());
    }
  } else if (SSL_CTX_load_verify_locations(ctx, config.caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return Error("tls: loading trusted roots: " + sslErrorText());
  }
  auto conn = std::make_unique<TlsConn>(std::move(raw), ctx);
  if (auto st = conn->init(config.serverName); !st) return st.error();
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace lagwell::rtmp
