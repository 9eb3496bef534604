// The Windows program, run under Wine, between ffmpeg (standing in for OBS)
// and nginx-rtmp (standing in for a platform): the Linux peers reach it over
// loopback as they reach the Linux build. scripts/windows.sh runs these with
// LAGWELL_WINDOWS_BINARY and WINEPREFIX set and its Wine server up; without
// them they are skipped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/program_test.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::freePort;
using testing::haveProgram;
using testing::readFile;
using testing::TempDir;

// The video messages of an FLV file, in order.
std::vector<std::vector<uint8_t>> videoBodies(const fs::path& flv) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& t : testing::readFlvTags(flv)) {
    if (t.type == 9) out.push_back(t.body);
  }
  return out;
}

class WindowsProgram : public testing::ProgramTest {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("LAGWELL_WINDOWS_BINARY");
    const char* prefix = std::getenv("WINEPREFIX");
    if (exe == nullptr || prefix == nullptr) GTEST_SKIP() << "needs the Windows build under Wine (scripts/windows.sh)";
    if (!haveProgram("wine") || !haveProgram("ffmpeg") || !haveProgram("nginx"))
      GTEST_SKIP() << "needs wine, ffmpeg and nginx with the RTMP module";
    exe_ = exe;
    // The prefix's one user (Wine names it after the Unix user): its roaming
    // application data holds the program folder. Every test starts afresh.
    for (const auto& e : fs::directory_iterator(fs::path(prefix) / "drive_c" / "users")) {
      if (e.path().filename() != "Public") programDir_ = e.path() / "AppData" / "Roaming" / "Lagwell";
    }
    ASSERT_FALSE(programDir_.empty()) << "no user in " << prefix;
    fs::remove_all(programDir_);
  }
  void TearDown() override {
    // Nothing of one test's run may answer the next one's requests.
    for (auto* p : {lagwell.get(), obs.get()}) {
      if (p != nullptr && p->running()) p->kill(SIGKILL);
    }
  }

  std::unique_ptr<Child> start(std::vector<std::string> extra,
                               const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args = {"wine", exe_, "-test", "-noopen", "-http", http, "-rtmp", rtmp};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, home.path(), env);
  }
  fs::path programDir() const override { return programDir_; }

  std::string exe_;
  fs::path programDir_;
  std::unique_ptr<Child> lagwell, obs;
};

// A -target route and a saved destination both carry OBS's stream, every
// picture byte for byte, while the control API shows it and refuses to quit.
TEST_F(WindowsProgram, RelaysLiveToATargetAndASavedDestination) {
  TempDir peers;
  testing::NginxRtmp target(peers / "target");
  testing::NginxRtmp other(peers / "custom");
  testing::writeFile(programDir_ / "settings-test.json",
                     R"({"v": 2, "encoders": [{"name": "cam"}], "destinations": [{"id": "custom", "platform": "custom",
                        "source": {"encoder": "cam"}, "server": "rtmp://127.0.0.1:)" +
                         std::to_string(other.port) + R"(/live"}]})");
  lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(target.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();

  obs = publish("cam/wine-key");
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["inputs"].size() == 1 && s["outputs"].size() == 2;
  })) << log();
  auto quit = api().Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 409);

  EXPECT_EQ(obs->wait(30s), 0) << obs->err();
  ASSERT_TRUE(eventually([&] { return quiet(); }, 20s)) << log();

  const auto sent = videoBodies(testing::sampleFlv());
  for (const auto* server : {&target, &other}) {
    const auto recording = server->recordDir / "wine-key.flv";
    ASSERT_TRUE(fs::exists(recording)) << log() << server->errorLog();
    EXPECT_TRUE(videoBodies(recording) == sent) << recording << ": video passes byte for byte\n" << log();
  }

  quit = api().Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  EXPECT_EQ(lagwell->wait(20s), 0) << log();
}

// With the delay on, OBS's stream reaches the platform later but whole, and a
// second copy's "lagwell:quit" (OBS closing) waits until it has played out.
TEST_F(WindowsProgram, DelayedStreamPlaysOutBeforeTheQuit) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  for (const char* command : {"/length/8", "/on"}) ASSERT_EQ(api().Get(("/" + token() + command).c_str())->status, 204);

  obs = publish("cam/held");
  ASSERT_EQ(obs->wait(30s), 0) << obs->err();
  auto quitter = start({"lagwell:quit"});
  EXPECT_EQ(quitter->wait(30s), 0) << quitter->err();
  EXPECT_TRUE(lagwell->running()) << "still playing out";

  EXPECT_EQ(lagwell->wait(60s), 0) << log();
  const std::string text = log();
  const auto ended = text.find("cam: stream ended on the platform");
  const auto stops = text.find("Lagwell stops (quit)");
  ASSERT_NE(ended, std::string::npos) << text;
  ASSERT_NE(stops, std::string::npos) << text;
  EXPECT_LT(ended, stops) << text;
  EXPECT_TRUE(videoBodies(nginx.recordDir / "held.flv") == videoBodies(testing::sampleFlv())) << text;
}

// With the buffer on the drive, what the delay holds goes to the buffer
// folder's spool and comes back out whole; the spool is gone afterwards.
TEST_F(WindowsProgram, DelayHeldOnTheDriveComesBackWhole) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  const fs::path buffer = peers / "buffer";
  testing::writeFile(programDir_ / "settings-test.json",
                     nlohmann::json{{"v", 2}, {"drive_only", true}, {"buffer_folder", "Z:" + buffer.string()}}.dump());
  lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  for (const char* command : {"/length/8", "/on"}) ASSERT_EQ(api().Get(("/" + token() + command).c_str())->status, 204);

  obs = publish("cam/spooled");
  EXPECT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["storage"]["disk_used"].is_number() && s["storage"]["disk_used"].get<int64_t>() > 0;
  })) << log();
  EXPECT_FALSE(fs::is_empty(buffer / "lagwell-spool"));
  EXPECT_EQ(obs->wait(30s), 0) << obs->err();
  ASSERT_TRUE(eventually([&] { return quiet(); }, 40s)) << log();
  EXPECT_TRUE(videoBodies(nginx.recordDir / "spooled.flv") == videoBodies(testing::sampleFlv())) << log();
  // Its files go, and the folders with them once empty.
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(buffer / "lagwell-spool", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) return false;
    }
    return true;
  })) << "spool files removed";
}

// An RTMPS destination: the TLS session is checked against the authorities
// the program trusts (here the test's, named by SSL_CERT_FILE as on Linux)
// and carries the stream.
TEST_F(WindowsProgram, SendsOverTls) {
  if (!fs::exists("/usr/lib/nginx/modules/ngx_stream_module.so")) GTEST_SKIP() << "needs nginx's stream module";
  TempDir peers;
  fs::create_directories(peers / "ca");
  testing::TestCA ca(peers / "ca");
  testing::NginxRtmp nginx(peers / "tls", &ca);
  // The Windows program reads the host's files on drive Z.
  lagwell = start({"-target", "cam=rtmps://localhost:" + std::to_string(nginx.tlsPort) + "/live"},
                  {{"SSL_CERT_FILE", "Z:" + ca.caCert.string()}});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  obs = publish("cam/secure");
  EXPECT_EQ(obs->wait(30s), 0) << obs->err();
  ASSERT_TRUE(eventually([&] { return quiet(); }, 20s)) << log();
  EXPECT_TRUE(videoBodies(nginx.recordDir / "secure.flv") == videoBodies(testing::sampleFlv()))
      << log() << nginx.errorLog();
}

// Ctrl-C while OBS sends: the orderly stop, named in the log, ends the
// platform's stream properly.
TEST_F(WindowsProgram, CtrlCStopsInOrder) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  obs = publish("cam/cut");
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["outputs"].size() == 1 && s["outputs"][0]["state"] == "sending";
  })) << log();

  lagwell->kill(SIGINT);
  EXPECT_EQ(lagwell->wait(30s), 0) << log();
  const std::string text = log();
  EXPECT_NE(text.find("Lagwell stops (Ctrl-C)"), std::string::npos) << text;
  const auto recording = nginx.recordDir / "cut.flv";
  std::string err;
  EXPECT_EQ(testing::runProgram({"ffprobe", "-v", "error", recording.string()}, peers.path(), 30s, &err), 0) << err;
  EXPECT_FALSE(videoBodies(recording).empty());
}

}  // namespace
}  // namespace lagwell
