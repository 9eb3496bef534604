#include "support/rtmp_peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>

#include <fstream>

#include "support/support.h"

namespace lagwell::testing {

bool haveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::filesystem::path dir(std::string(dirs.substr(0, colon)));
    if (::access((dir / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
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

TestCA::TestCA(const std::filesystem::path& dir) {
  caCert = dir / "ca.pem";
  serverCert = dir / "server.pem";
  serverKey = dir / "server.key";
  auto caKey = dir / "ca.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "ext.cnf";
  writeFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  std::string err;
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       caKey.string(), "-out", caCert.string(), "-days", "2", "-subj", "/CN=Lagwell Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       serverKey.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", caCert.string(), "-CAkey", caKey.string(),
       "-CAcreateserial", "-out", serverCert.string(), "-days", "2", "-extfile", ext.string()},
  };
  for (const auto& step : steps) {
    if (runProgram(step, dir, std::chrono::seconds(30), &err) != 0) ADD_FAILURE() << "openssl: " << err;
  }
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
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
