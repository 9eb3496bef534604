#include "update/client.h"

#include <httplib.h>

#include "base/text.h"
#include "base/url.h"
#include "platform/trusted_roots.h"

namespace lagwell::update {

Status get(const std::string& address, std::chrono::seconds timeout, const BodySink& sink,
           const std::function<std::string(std::string_view)>& status) {
  auto u = parseUrl(address);
  if (!u) return u.error();
  if (u->scheme != "https" && u->scheme != "http") return errorf("unsupported protocol scheme {}", quote(u->scheme));
  // The chain is checked against the system's roots and the host name
  // against the certificate.
  httplib::Client cli(u->scheme + "://" + u->host);
  cli.enable_server_certificate_verification(true);
  if (u->scheme == "https") {
    // The roots every TLS connection of the program trusts: on Windows the
    // system's store, where OpenSSL doesn't look, and SSL_CERT_FILE as on Linux.
    X509_STORE* roots = X509_STORE_new();
    if (roots == nullptr) return Error("can't make a certificate store");
    if (auto st = platform::addTrustedRoots(roots); !st) {
      X509_STORE_free(roots);
      return st.error();
    }
    cli.set_ca_cert_store(roots);  // the client's from here on
  }
  cli.set_connection_timeout(timeout);
  cli.set_read_timeout(timeout);
  cli.set_write_timeout(timeout);
  cli.set_follow_location(false);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false, stopped = false;
  int code = 0;
  std::string reason;
  auto res = cli.Get(
      u->requestUri(), httplib::Headers{{"User-Agent", "Lagwell"}},
      [&](const httplib::Response& r) {
        code = r.status;
        reason = r.reason;
        return code == 200;
      },
      [&](const char* data, size_t n) {
        if (std::chrono::steady_clock::now() > deadline) {
          timedOut = true;
          return false;
        }
        if (!sink(std::string_view(data, n))) {
          stopped = true;
          return false;
        }
        return true;
      });
  if (timedOut) return errorf("Get {}: time-out after {}s", quote(address), timeout.count());
  if (code != 0 && code != 200) return Error(status(fmt::format("{} {}", code, reason)));
  if (!res && !stopped) {
    std::string why = httplib::to_string(res.error());
    if (res.error() == httplib::Error::SSLServerVerification) {
      why += fmt::format(" ({})", X509_verify_cert_error_string(cli.get_openssl_verify_result()));
    }
    return errorf("Get {}: {}", quote(address), why);
  }
  return {};
}

}  // namespace lagwell::update
