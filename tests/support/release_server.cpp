#include "support/release_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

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

std::string ReleaseServer::base() const { return "https://" + host_ + ":" + std::to_string(impl_->port); }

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
TrustedRoot::TrustedRoot(const std::filesystem::path&) {}
#else
TrustedRoot::TrustedRoot(const std::filesystem::path& caFile)
    : trusted_(true), env_(std::make_unique<ScopedEnv>("SSL_CERT_FILE", caFile.string())) {}
#endif

TrustedRoot::~TrustedRoot() = default;

std::string sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", d[i]);
  return out;
}

}  // namespace lagwell::testing
