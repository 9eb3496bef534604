// The real program between ffmpeg (standing in for OBS) and nginx-rtmp
// (standing in for a platform), wired by a -target route.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::freePort;
using testing::haveProgram;
using testing::readFile;
using testing::TempDir;

class EntryRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("ffmpeg") || !haveProgram("nginx")) GTEST_SKIP() << "needs ffmpeg and nginx with the RTMP module";
  }

  std::unique_ptr<Child> start(std::vector<std::string> extra) {
    std::vector<std::string> args = {LAGWELL_BINARY, "-test", "-noopen", "-http", http, "-rtmp", rtmp};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, home.path(),
                                   std::map<std::string, std::optional<std::string>>{
                                       {"HOME", home.path().string()},
                                       {"XDG_CONFIG_HOME", std::nullopt},
                                       {"XDG_CACHE_HOME", std::nullopt},
                                       {"LAGWELL_SHOW", std::nullopt},
                                   });
  }
  std::unique_ptr<Child> publish(const std::string& path) {
    return std::make_unique<Child>(std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i",
                                                            testing::sampleFlv().string(), "-c", "copy", "-f", "flv",
                                                            "rtmp://" + rtmp + "/" + path},
                                   home.path());
  }
  std::string log() const { return readFile(home / ".config" / "Lagwell" / "lagwell.log"); }
  bool ready() const { return log().find("Control page: ") != std::string::npos; }
  std::string token() const { return readFile(home / ".config" / "Lagwell" / "token"); }
  nlohmann::json status() {
    auto r = api().Get(("/" + token() + "/status").c_str());
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  httplib::Client api() const { return httplib::Client("127.0.0.1", httpPort); }

  TempDir home;
  int httpPort = freePort();
  std::string http = "127.0.0.1:" + std::to_string(httpPort);
  std::string rtmp = "127.0.0.1:" + std::to_string(freePort());
};

TEST_F(EntryRelay, TestTargetCarriesTheStreamToTheServer) {
  TempDir peers;
  testing::NginxRtmp nginx(peers.path());
  const auto sample = testing::readFlvTags(testing::sampleFlv());
  auto lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();

  auto obs = publish("cam/e2e-key");
  // While OBS sends, the status shows the input and its output, and quitting is refused.
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["inputs"].size() == 1 && s["outputs"].size() == 1;
  })) << log();
  const auto live = status();
  EXPECT_EQ(live["inputs"][0]["name"], "cam");
  EXPECT_EQ(live["outputs"][0]["destination"], "cam") << live.dump();
  EXPECT_EQ(live["delay"]["state"], "off");
  EXPECT_EQ(live["test"], false);
  auto quit = api().Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 409);
  EXPECT_EQ(quit->body, "Stop streaming in OBS first: closing Lagwell now would end your stream.\n");
  EXPECT_TRUE(eventually([&] {
    return log().find("page: /quit refused (409): Stop streaming in OBS first: closing Lagwell now would end your "
                      "stream.") != std::string::npos;
  })) << log();

  EXPECT_EQ(obs->wait(30s), 0) << obs->err();
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["inputs"].empty() && s["outputs"].empty();
  }, 20s)) << log();

  // nginx-rtmp recorded what OBS sent, under the key OBS used.
  const auto recording = nginx.recordDir / "e2e-key.flv";
  ASSERT_TRUE(std::filesystem::exists(recording)) << log() << nginx.errorLog();
  const auto got = testing::readFlvTags(recording);
  std::vector<std::vector<uint8_t>> sentVideo, gotVideo;
  size_t gotAudio = 0;
  for (const auto& t : sample) {
    if (t.type == 9) sentVideo.push_back(t.body);
  }
  for (const auto& t : got) {
    if (t.type == 9) gotVideo.push_back(t.body);
    if (t.type == 8) ++gotAudio;
  }
  EXPECT_EQ(gotVideo, sentVideo) << "video passes byte for byte";
  EXPECT_GT(gotAudio, 0u);

  quit = api().Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  EXPECT_EQ(lagwell->wait(5s), 0);
}

TEST_F(EntryRelay, UnknownEncoderIsDroppedWithAHint) {
  auto lagwell = start({});
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();
  auto obs = publish("nope/key");
  const auto ended = obs->wait(30s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(*ended, 0) << "OBS is never told that publishing started";
  EXPECT_TRUE(eventually([&] {
    return log().find("no encoder called \"nope\": add it on the dashboard (+ Add encoder) and copy its server "
                      "into OBS") != std::string::npos;
  })) << log();
  const auto s = status();
  EXPECT_TRUE(s["inputs"].empty());
}

}  // namespace
}  // namespace lagwell
