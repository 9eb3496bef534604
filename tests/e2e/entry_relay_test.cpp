// The real program between ffmpeg (standing in for OBS) and nginx-rtmp
// (standing in for a platform), wired by a -target route.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "e2e/lagwell_process.h"
#include "e2e/program_test.h"
#include "platform/fd.h"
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

class EntryRelay : public testing::ProgramTest {
 protected:
  void SetUp() override {
    if (!haveProgram("ffmpeg") || !haveProgram("nginx")) GTEST_SKIP() << "needs ffmpeg and nginx with the RTMP module";
  }

  std::unique_ptr<Child> start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-test", "-noopen", "-http", http, "-rtmp", rtmp};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::startLagwell(home, std::move(args));
  }
};

TEST_F(EntryRelay, TargetAndSavedDestinationCarryTheStream) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  testing::NginxRtmp other(peers / "custom");
  const auto sample = testing::readFlvTags(testing::sampleFlv());
  // A saved "Other server" destination without a key of its own: it takes the key OBS sends.
  testing::writeFile(home / ".config" / "Lagwell" / "settings-test.json",
                     R"({"v": 2, "encoders": [{"name": "cam"}], "destinations": [{"id": "custom", "platform": "custom",
                        "source": {"encoder": "cam"}, "server": "rtmp://127.0.0.1:)" +
                         std::to_string(other.port) + R"(/live"}]})");
  auto lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();

  auto obs = publish("cam/e2e-key");
  // While OBS sends, the status shows the input and its output, and quitting is refused.
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["inputs"].size() == 1 && s["outputs"].size() == 2;
  })) << log();
  const auto live = status();
  EXPECT_EQ(live["inputs"][0]["name"], "cam");
  EXPECT_EQ(live["outputs"][0]["destination"], "cam") << live.dump();
  EXPECT_EQ(live["outputs"][1]["destination"], "custom") << live.dump();
  EXPECT_EQ(live["delay"]["state"], "off");
  EXPECT_EQ(live["test"], false);
  auto quit = api().Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 409);
  EXPECT_EQ(quit->body, "Stop streaming in OBS first: closing Lagwell now would end your stream.\n");
  EXPECT_TRUE(eventually([&] {
    return log().find(
               "page: /quit refused (409): Stop streaming in OBS first: closing Lagwell now would end your "
               "stream.") != std::string::npos;
  })) << log();

  EXPECT_EQ(obs->wait(30s), 0) << obs->err();
  ASSERT_TRUE(eventually([&] { return quiet(); }, 20s)) << log();

  // Both servers recorded what OBS sent, under the key OBS used.
  std::vector<std::vector<uint8_t>> sentVideo;
  for (const auto& t : sample) {
    if (t.type == 9) sentVideo.push_back(t.body);
  }
  for (const auto* server : {&nginx, &other}) {
    const auto recording = server->recordDir / "e2e-key.flv";
    ASSERT_TRUE(std::filesystem::exists(recording)) << log() << server->errorLog();
    std::vector<std::vector<uint8_t>> gotVideo;
    size_t gotAudio = 0;
    for (const auto& t : testing::readFlvTags(recording)) {
      if (t.type == 9) gotVideo.push_back(t.body);
      if (t.type == 8) ++gotAudio;
    }
    auto want = sentVideo;
    if (server == &other) {
      // The saved destination takes the main picture, picked once the layout
      // is known half a second in: the sequence header, then the next key
      // frame, and from there on everything.
      ASSERT_GE(gotVideo.size(), 2u);
      const auto from = std::find(sentVideo.begin() + 1, sentVideo.end(), gotVideo[1]);
      ASSERT_NE(from, sentVideo.end());
      EXPECT_EQ((*from)[0], 0x17) << "a key frame";
      EXPECT_LT(from - sentVideo.begin(), 40) << "within the first two seconds";
      want = {sentVideo[0]};
      want.insert(want.end(), from, sentVideo.end());
    }
    EXPECT_TRUE(gotVideo == want) << recording << ": video passes byte for byte";
    EXPECT_GT(gotAudio, 0u);
    std::string err;
    EXPECT_EQ(testing::runProgram({"ffprobe", "-v", "error", recording.string()}, peers.path(), 30s, &err), 0) << err;
  }

  quit = api().Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  EXPECT_EQ(lagwell->wait(5s), 0);
}

TEST_F(EntryRelay, ClosedWithOBSItEndsOnlyOnceTheDelayedStreamHasPlayedOut) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  auto lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();
  for (const char* command : {"/length/8", "/on"}) ASSERT_EQ(api().Get(("/" + token() + command).c_str())->status, 204);

  auto obs = publish("cam/held");
  ASSERT_EQ(obs->wait(30s), 0) << obs->err();
  // OBS has closed; its script starts the program with "lagwell:quit", which
  // asks and ends at once, while most of the stream is still held back.
  auto quitter = testing::startLagwell(home, {"-http", http, "lagwell:quit"});
  EXPECT_EQ(quitter->wait(10s), 0) << quitter->err();
  EXPECT_TRUE(lagwell->running());
  EXPECT_FALSE(status()["outputs"].empty()) << "still playing out";

  EXPECT_EQ(lagwell->wait(60s), 0) << log();
  const std::string text = log();
  const auto ended = text.find("cam: stream ended on the platform");
  const auto stops = text.find("Lagwell stops (quit)");
  ASSERT_NE(ended, std::string::npos) << text;
  ASSERT_NE(stops, std::string::npos) << text;
  EXPECT_LT(ended, stops) << text;
  EXPECT_EQ(text.find("held in the delay not sent"), std::string::npos) << text;

  // Every picture OBS sent reached the platform.
  std::vector<std::vector<uint8_t>> sent, got;
  for (const auto& t : testing::readFlvTags(testing::sampleFlv())) {
    if (t.type == 9) sent.push_back(t.body);
  }
  for (const auto& t : testing::readFlvTags(nginx.recordDir / "held.flv")) {
    if (t.type == 9) got.push_back(t.body);
  }
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " video messages";
}

TEST_F(EntryRelay, ANewStreamWhileItWaitsToCloseKeepsItOpen) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  auto lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();
  for (const char* command : {"/length/8", "/on"}) ASSERT_EQ(api().Get(("/" + token() + command).c_str())->status, 204);
  auto obs = publish("cam/first");
  ASSERT_EQ(obs->wait(30s), 0) << obs->err();
  auto asked = api().Post(("/" + token() + "/quit/when-done").c_str(), "", "");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 202);
  EXPECT_EQ(asked->body, "Lagwell closes once your stream has played out.\n");

  // OBS is opened again and goes live before the first stream has played out.
  obs = publish("cam/second");
  EXPECT_TRUE(eventually([&] {
    return log().find("cam: a new stream started, Lagwell stays open") != std::string::npos;
  })) << log();
  ASSERT_EQ(obs->wait(30s), 0) << obs->err();
  ASSERT_TRUE(eventually([&] { return quiet(); }, 30s)) << log();
  EXPECT_FALSE(lagwell->wait(1s).has_value()) << log();
  EXPECT_EQ(api().Post(("/" + token() + "/quit").c_str(), "", "")->status, 204);
  EXPECT_EQ(lagwell->wait(10s), 0);
}

// Out of descriptors under a flood of idle connections, the program keeps
// running and the stream arrives whole; once the flood is gone, it answers
// and accepts again.
TEST_F(EntryRelay, DescriptorShortageEndsNeitherTheProgramNorTheStream) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own to check memory, and there are none left";
#endif
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  // Long enough to run through the whole flood.
  const auto sample = peers / "long.flv";
  ASSERT_EQ(testing::runProgram({"ffmpeg",   "-nostdin",  "-loglevel",    "error",
                                 "-f",       "lavfi",     "-i",           "testsrc=size=320x240:rate=25",
                                 "-f",       "lavfi",     "-i",           "sine=frequency=440:sample_rate=44100",
                                 "-t",       "10",        "-c:v",         "libx264",
                                 "-preset",  "ultrafast", "-g",           "50",
                                 "-pix_fmt", "yuv420p",   "-c:a",         "aac",
                                 "-f",       "flv",       sample.string()},
                                peers.path()),
            0);
  auto lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();
  Child obs({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", sample.string(), "-c", "copy", "-f", "flv",
             "rtmp://" + rtmp + "/cam/e2e-key"},
            home.path());
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["outputs"].size() == 1 && s["outputs"][0]["out_packets"].get<int64_t>() > 0;
  })) << log();

  // A few descriptors more than it holds now, and no way to raise the limit.
  size_t open = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(lagwell->pid()) + "/fd"))
    ++open;
  const rlimit tight{open + 8, open + 8};
  ASSERT_EQ(::prlimit(lagwell->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(rtmp.substr(rtmp.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<platform::Fd> flood;
  for (int i = 0; i < 200; ++i) {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    flood.push_back(std::move(fd));
  }
  ASSERT_TRUE(eventually([&] {
    return log().find("accept: Too many open files; connections wait until descriptors free up") != std::string::npos;
  })) << log();
  EXPECT_TRUE(lagwell->running());
  EXPECT_EQ(obs.wait(30s), 0) << obs.err();
  flood.clear();

  ASSERT_TRUE(eventually([&] { return quiet(); }, 30s)) << log();
  std::vector<std::vector<uint8_t>> sent, got;
  for (const auto& t : testing::readFlvTags(sample)) {
    if (t.type == 9) sent.push_back(t.body);
  }
  for (const auto& t : testing::readFlvTags(nginx.recordDir / "e2e-key.flv")) {
    if (t.type == 9) got.push_back(t.body);
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "every frame arrived, byte for byte";
  int lines = 0;
  const std::string text = log();
  const std::string said = "rtmp " + rtmp + ": accept: Too many open files";
  for (size_t at = 0; (at = text.find(said, at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1) << "said once: " << text;

  auto quit = api().Post(("/" + token() + "/quit").c_str(), "", "");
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
    return log().find(
               "no encoder called \"nope\": add it on the dashboard (+ Add encoder) and copy its server "
               "into OBS") != std::string::npos;
  })) << log();
  const auto s = status();
  EXPECT_TRUE(s["inputs"].empty());
}

}  // namespace
}  // namespace lagwell
