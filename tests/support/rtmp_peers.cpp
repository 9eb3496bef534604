#include "support/rtmp_peers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>

#include "platform/file.h"
#include "platform/tcp_conn.h"
#include "support/support.h"

namespace lagwell::testing {

bool haveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  const std::string file = name + std::string(platform::kExecutableSuffix);
  while (!dirs.empty()) {
    auto sep = dirs.find(platform::kPathListSeparator);
    std::filesystem::path dir(std::string(dirs.substr(0, sep)));
    if (!dir.empty() && platform::isExecutable(dir / file)) return true;
    if (sep == std::string_view::npos) break;
    dirs.remove_prefix(sep + 1);
  }
  return false;
}

int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& outDir,
               std::chrono::milliseconds limit, std::string* errText, std::string* outText) {
  Child child(argv, outDir);
  auto status = child.wait(limit);
  if (errText != nullptr) *errText = child.err();
  if (outText != nullptr) *outText = child.out();
  return status.value_or(-1);
}

const std::vector<FlvTag>& sampleFlvTags() {
  static const std::vector<FlvTag> tags = readFlvTags(sampleFlv());
  return tags;
}

const std::filesystem::path& sampleFlv() {
  static TempDir dir;
  static const std::filesystem::path file = [] {
    auto out = dir / "sample.flv";
    std::string err;
    int rc = runProgram({"ffmpeg",    "-nostdin",  "-loglevel", "error",
                         "-f",        "lavfi",     "-i",        "testsrc=size=320x240:rate=25",
                         "-f",        "lavfi",     "-i",        "sine=frequency=440:sample_rate=44100",
                         "-t",        "3",         "-c:v",      "libx264",
                         "-preset",   "ultrafast", "-g",        "25",
                         "-pix_fmt",  "yuv420p",   "-c:a",      "aac",
                         "-b:a",      "64k",       "-f",        "flv",
                         out.string()},
                        dir.path(), std::chrono::seconds(60), &err);
    if (rc != 0) ADD_FAILURE() << "ffmpeg could not make the sample: " << err;
    return out;
  }();
  return file;
}

std::vector<FlvTag> readFlvTags(const std::filesystem::path& file) {
  std::string data = readFile(file);
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  std::vector<FlvTag> tags;
  if (data.size() < 13 || data.compare(0, 3, "FLV") != 0) {
    ADD_FAILURE() << file << " is not an FLV file";
    return tags;
  }
  size_t pos = (size_t{u8(5)} << 24 | size_t{u8(6)} << 16 | size_t{u8(7)} << 8 | u8(8)) + 4;
  while (pos + 11 <= data.size()) {
    FlvTag t;
    t.type = u8(pos) & 0x1f;
    size_t size = size_t{u8(pos + 1)} << 16 | size_t{u8(pos + 2)} << 8 | u8(pos + 3);
    t.timestamp = uint32_t{u8(pos + 7)} << 24 | uint32_t{u8(pos + 4)} << 16 | uint32_t{u8(pos + 5)} << 8 | u8(pos + 6);
    if (pos + 11 + size > data.size()) break;  // a tag cut short at the end of a recording
    t.body.assign(data.begin() + static_cast<std::ptrdiff_t>(pos + 11),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + 11 + size));
    tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return tags;
}

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Made in the process, so that a system without the openssl program (the
// Windows tests) has the same authority.
Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// A certificate for two days from now, for key, with the extensions given
// as openssl's configuration names them; issued by issuer (itself when null).
Cert newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
             const std::vector<std::pair<int, const char*>>& extensions) {
  Cert c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* by = issuer != nullptr ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(by));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, by, c.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
      ADD_FAILURE() << "test CA: extension " << OBJ_nid2sn(nid) << " = " << value;
      continue;
    }
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(c.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    ADD_FAILURE() << "test CA: signing " << cn;
  }
  return c;
}

template <typename Write>
void writePem(const std::filesystem::path& file, Write write) {
  BIO* bio = BIO_new_file(file.string().c_str(), "w");
  if (bio == nullptr || write(bio) != 1) ADD_FAILURE() << "test CA: can't write " << file;
  BIO_free(bio);
}

}  // namespace

TestCA::TestCA(const std::filesystem::path& dir) {
  caCert = dir / "ca.pem";
  serverCert = dir / "server.pem";
  serverKey = dir / "server.key";
  Key caKey = newKey();
  Key key = newKey();
  if (caKey == nullptr || key == nullptr) {
    ADD_FAILURE() << "test CA: no P-256 key";
    return;
  }
  Cert ca = newCert("Lagwell Test CA", caKey.get(), nullptr, nullptr, 1,
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
  Cert server = newCert("localhost", key.get(), ca.get(), caKey.get(), 2,
                        {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid"}});
  writePem(caCert, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  writePem(serverCert, [&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  writePem(serverKey,
           [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        return platform::dialTcp(Context::withTimeoutForTest(std::chrono::seconds(1)),
                                 fmt::format("127.0.0.1:{}", port))
            .ok();
      },
      limit);
}

NginxRtmp::NginxRtmp(const std::filesystem::path& dir, const TestCA* tls) : dir_(dir) {
  port = freePort();
  recordDir = dir / "rec";
  std::filesystem::create_directories(recordDir);
  std::string conf = fmt::format(
      "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
      "{}"
      "daemon off;\nmaster_process off;\npid {}/nginx.pid;\nerror_log {}/error.log info;\n"
      "events {{ worker_connections 64; }}\n"
      "rtmp {{ server {{ listen 127.0.0.1:{}; chunk_size 4096;\n"
      "  application live {{ live on; record all; record_path {}; record_unique off; }} }} }}\n",
      tls != nullptr ? "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n" : "", dir.string(), dir.string(),
      port, recordDir.string());
  if (tls != nullptr) {
    tlsPort = freePort();
    conf += fmt::format(
        "stream {{ server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {};\n"
        "  proxy_pass 127.0.0.1:{}; }} }}\n",
        tlsPort, tls->serverCert.string(), tls->serverKey.string(), port);
  }
  writeFile(dir / "nginx.conf", conf);
  child_ =
      std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(),
                                                       "-c", (dir / "nginx.conf").string()},
                              dir);
  if (!waitForPort(port) || (tlsPort != 0 && !waitForPort(tlsPort))) {
    ADD_FAILURE() << "nginx did not start: " << child_->err() << errorLog();
  }
}

std::string NginxRtmp::errorLog() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "error.log", ec)) return "";
  return readFile(dir_ / "error.log");
}

}  // namespace lagwell::testing
