#include "support/release_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <wincrypt.h>
#include <windows.h>
#endif

#include <stdexcept>

#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("release server: ") + what);
}

}  // namespace

struct ReleaseServer::Impl {
  Key signKey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;  // guards files and counts
  std::map<std::string, std::string> files;
  std::map<std::string, int> counts;
};

ReleaseServer::ReleaseServer(const std::filesystem::path& dir, std::string host)
    : impl_(std::make_unique<Impl>()), host_(std::move(host)) {
  Impl& m = *impl_;
  need(m.signKey != nullptr, "signing key");
  const auto tlsDir = dir / ("tls-" + host_);
  std::filesystem::create_directories(tlsDir);
  const TestCA ca(tlsDir);
  ca_ = ca.caCert;
  m.server = std::make_unique<httplib::SSLServer>(ca.serverCert.string().c_str(), ca.serverKey.string().c_str());
  need(m.server->is_valid(), "tls server");
  m.server->Get(".*", [&m](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m.mu);
    m.counts[req.path]++;
    auto it = m.files.find(req.path);
    if (it == m.files.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  m.port = m.server->bind_to_any_port(host_);
  need(m.port > 0, "bind");
  m.thread = std::thread([&m] { m.server->listen_after_bind(); });
  // stop() only stops a server that runs already.
  while (!m.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ReleaseServer::~ReleaseServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ReleaseServer::base() const {
#ifdef _WIN32
  // By the name on loopback: with the Windows build of cpp-httplib the
  // certificate's address (IP:127.0.0.1) doesn't match an address in the
  // URL; its name does.
  const std::string name = host_ == "127.0.0.1" ? "localhost" : host_;
#else
  const std::string& name = host_;
#endif
  return "https://" + name + ":" + std::to_string(impl_->port);
}

std::string ReleaseServer::publicKeyHex() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  need(EVP_PKEY_get_raw_public_key(impl_->signKey.get(), raw, &n) == 1, "public key");
  std::string out;
  for (size_t i = 0; i < n; i++) out += fmt::format("{:02x}", raw[i]);
  return out;
}

std::string ReleaseServer::sign(const std::string& message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  need(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->signKey.get()) == 1, "sign init");
  unsigned char sig[64];
  size_t n = sizeof sig;
  need(EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1,
       "sign");
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sig, static_cast<int>(n));
  b64.resize(static_cast<size_t>(len));
  return b64;
}

void ReleaseServer::put(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = std::move(body);
}

void ReleaseServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->files.erase(path);
}

int ReleaseServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

#ifdef _WIN32
namespace {

bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

TrustedRoot::TrustedRoot(const std::filesystem::path& caFile) {
  if (!underWine()) return;
  BIO* bio = BIO_new_file(caFile.string().c_str(), "r");
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int len = cert != nullptr ? i2d_X509(cert, &der) : -1;
  X509_free(cert);
  if (len <= 0) return;
  // The store the program reads its roots from, opened as it opens it; what
  // is added shows to others once it is closed.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  trusted_ =
      store != nullptr && ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(len),
                                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (trusted_) added_.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  if (store != nullptr) ::CertCloseStore(store, 0);
}

TrustedRoot::~TrustedRoot() {
  if (added_.empty()) return;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  PCCERT_CONTEXT ours = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(added_.data()),
                                                       static_cast<DWORD>(added_.size()));
  if (store != nullptr && ours != nullptr) {
    if (PCCERT_CONTEXT found =
            ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours, nullptr)) {
      ::CertDeleteCertificateFromStore(found);
    }
  }
  if (ours != nullptr) ::CertFreeCertificateContext(ours);
  if (store != nullptr) ::CertCloseStore(store, 0);
}
#else
TrustedRoot::TrustedRoot(const std::filesystem::path& caFile)
    : trusted_(true), env_(std::make_unique<ScopedEnv>("SSL_CERT_FILE", caFile.string())) {}

TrustedRoot::~TrustedRoot() = default;
#endif

std::string sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", d[i]);
  return out;
}

}  // namespace lagwell::testing
