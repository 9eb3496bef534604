// Real RTMP peers for tests on loopback: a sample FLV made with ffmpeg, an
// FLV tag reader, nginx with its RTMP module (recording everything, with an
// optional TLS front), and a test certificate authority. Every peer lives in
// a folder the test owns and is killed when its handle goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace lagwell::testing {

// True when the program is on the search path.
bool haveProgram(const std::string& name);

// A few seconds of H.264 + AAC from ffmpeg's test sources, made once per
// test program.
const std::filesystem::path& sampleFlv();

struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 data
  uint32_t timestamp = 0;
  std::vector<uint8_t> body;
};
// The tags of an FLV file; fails the running test on a malformed file.
std::vector<FlvTag> readFlvTags(const std::filesystem::path& file);
// The tags of sampleFlv(), read once per test program.
const std::vector<FlvTag>& sampleFlvTags();

// A certificate authority and a server certificate for "localhost" and
// 127.0.0.1, signed by it.
struct TestCA {
  explicit TestCA(const std::filesystem::path& dir);
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
};

// nginx with the RTMP module on a free loopback port: application "live"
// records every stream to recordDir/<key>.flv. With a CA, a TLS front on
// tlsPort terminates to the RTMP port.
class NginxRtmp {
 public:
  explicit NginxRtmp(const std::filesystem::path& dir, const TestCA* tls = nullptr);
  int port = 0;
  int tlsPort = 0;
  std::filesystem::path recordDir;
  std::string errorLog() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
};

// Waits until something accepts TCP connections on the loopback port.
bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a program to its end (at most the limit) and returns its exit status.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& outDir,
               std::chrono::milliseconds limit = std::chrono::seconds(60), std::string* errText = nullptr,
               std::string* outText = nullptr);

}  // namespace lagwell::testing
