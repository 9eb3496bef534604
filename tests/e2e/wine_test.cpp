// The Windows program under Wine relaying and delaying OBS's stream (the
// fixture: e2e/windows_program.h).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/duration.h"
#include "e2e/windows_program.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/rtmp_sink.h"
#include "support/support.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::freePort;
using testing::haveProgram;
using testing::isKeyPicture;
using testing::isPicture;
using testing::readFile;
using testing::TempDir;
using testing::uniqueClip;
using testing::videoBodies;
using testing::WindowsProgram;
using Clock = std::chrono::system_clock;

std::vector<uint8_t> bytesOf(const SharedBytes& b) { return {b.span().begin(), b.span().end()}; }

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
  })) << log()
      << "\npublisher: " << (obs->running() ? std::string("still running") : obs->err());
  std::error_code ec;
  EXPECT_FALSE(fs::is_empty(buffer / "lagwell-spool", ec)) << ec.message();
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

// The delay driven through the control API while OBS sends, as viewers at
// the platform get it: built up behind the frozen picture, a dump that cuts
// what it holds, a skip back to live, built again and caught up.
TEST_F(WindowsProgram, DelayBuiltDumpedSkippedAndCaughtUpWhileLive) {
  TempDir peers;
  testing::RtmpSink viewers;
  const auto clip = uniqueClip(peers, 40);
  std::map<std::vector<uint8_t>, uint32_t> sentAt;  // picture -> its timestamp in ms
  size_t pictures = 0;
  for (const auto& t : testing::readFlvTags(clip)) {
    if (t.type != 9 || !isPicture(t.body)) continue;
    sentAt[t.body] = t.timestamp;
    ++pictures;
  }
  ASSERT_EQ(sentAt.size(), pictures) << "the clip's pictures must all differ";

  lagwell = start({"-target", "cam=" + viewers.url("live")});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  ASSERT_EQ(command("/length/5"), 204);
  obs = publish("cam/show", clip);
  ASSERT_TRUE(viewers.waitForMessages(300, 30s)) << log();  // about 4 s

  // Built while live: viewers get the frozen picture until the delay stands.
  const auto built = Clock::now();
  ASSERT_EQ(command("/on"), 204);
  ASSERT_TRUE(eventually([&] { return delayState() == "on"; }, 20s)) << log();
  const auto stood = Clock::now();
  ASSERT_TRUE(eventually([&] { return Clock::now() > stood + 2500ms; }, 10s));
  // The last 2 s held back never reach viewers.
  const auto dumpedAt = Clock::now();
  ASSERT_EQ(command("/dump/2"), 204);
  ASSERT_TRUE(eventually([&] { return Clock::now() > dumpedAt + 6s; }, 10s));
  // Skip: straight back to live.
  const auto skipped = Clock::now();
  ASSERT_EQ(command("/skip"), 204);
  ASSERT_TRUE(eventually([&] { return delayState() == "off"; }, 10s)) << log();
  ASSERT_TRUE(eventually([&] { return Clock::now() > skipped + 3s; }, 10s));
  // Built again, then caught up: live once what was held has played out.
  ASSERT_EQ(command("/on"), 204);
  ASSERT_TRUE(eventually([&] { return delayState() == "on"; }, 20s)) << log();
  const auto caught = Clock::now();
  ASSERT_EQ(command("/catchup"), 204);
  EXPECT_EQ(delayState(), "catching");
  ASSERT_TRUE(eventually([&] { return delayState() == "off"; }, 30s)) << log();
  const auto live = Clock::now();

  ASSERT_TRUE(playedOut());
  ASSERT_TRUE(viewers.waitForEnd(0, 10s));
  const auto msgs = viewers.messages(0);
  EXPECT_EQ(viewers.publishes().size(), 1u) << "one publish from start to end";

  // When OBS sent each picture, read off the first seconds, live: the
  // earliest arrival less its timestamp.
  auto sentZero = Clock::time_point::max();
  for (const auto& m : msgs) {
    if (m.arrival > built) break;
    const auto it = sentAt.find(bytesOf(m.body));
    if (it != sentAt.end()) sentZero = std::min(sentZero, m.arrival - std::chrono::milliseconds(it->second));
  }
  ASSERT_NE(sentZero, Clock::time_point::max());
  const auto sent = [&](uint32_t ts) { return sentZero + std::chrono::milliseconds(ts); };

  std::chrono::nanoseconds lastVideo{}, lastAudio{};
  std::vector<uint8_t> frozen;
  int frozenPictures = 0;
  size_t firstAfterSkip = 0;
  std::set<std::vector<uint8_t>> seen;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (m.type == 18) continue;
    // Output timestamps never go back, per kind.
    auto& last = m.type == 9 ? lastVideo : lastAudio;
    EXPECT_GE(m.timestamp, last) << "type " << int(m.type) << " at " << i;
    last = m.timestamp;
    if (m.type != 9 || !isPicture(m.body.span())) continue;
    const auto body = bytesOf(m.body);
    const auto it = sentAt.find(body);
    if (m.arrival > built + 500ms && m.arrival < built + 4500ms) {
      // While the delay builds: one key frame, again and again.
      if (frozen.empty()) frozen = body;
      EXPECT_TRUE(body == frozen) << "only the frozen picture while the delay builds";
      EXPECT_TRUE(isKeyPicture(m.body.span()));
      ++frozenPictures;
    }
    // A picture seen before is the delay screen's (frozen) one.
    if (it == sentAt.end() || !seen.insert(body).second) continue;
    const auto held = m.arrival - sent(it->second);
    if (sent(it->second) > dumpedAt - 2s + 300ms && sent(it->second) < dumpedAt - 300ms) {
      ADD_FAILURE() << "a dumped picture reached viewers, sent " << (it->second) << " ms in";
    }
    if (m.arrival > stood + 500ms && m.arrival < skipped) {
      EXPECT_GE(held, 5s - 100ms) << "held back by the delay";
      EXPECT_LT(held, 6500ms) << "held back by the delay";
    }
    if (m.arrival > skipped && firstAfterSkip == 0) firstAfterSkip = i;
    if (m.arrival > skipped + 2500ms && m.arrival < caught - 500ms) {
      EXPECT_LT(held, 1500ms) << "live after the skip";
    }
    if (m.arrival > live + 1s) {
      EXPECT_LT(held, 1500ms) << "live after catching up";
    }
  }
  EXPECT_GE(frozenPictures, 4) << "the frozen picture repeats while the delay builds";
  ASSERT_GT(firstAfterSkip, 0u);
  // Back to live on a key frame, no later than the next one OBS sends.
  for (size_t i = firstAfterSkip; i < msgs.size(); ++i) {
    if (msgs[i].type != 9 || !isPicture(msgs[i].body.span())) continue;
    const auto it = sentAt.find(bytesOf(msgs[i].body));
    if (it == sentAt.end() || msgs[i].arrival - sent(it->second) > 2s) continue;  // still the delayed stream
    EXPECT_TRUE(isKeyPicture(msgs[i].body.span())) << "live again on a key frame";
    EXPECT_LT(msgs[i].arrival - skipped, 3s) << "a key frame comes every 2 s";
    break;
  }
  // Everything sent before the build, live, arrived.
  size_t before = 0, arrived = 0;
  std::set<std::vector<uint8_t>> got;
  for (const auto& m : msgs) {
    if (m.type == 9) got.insert(bytesOf(m.body));
  }
  for (const auto& [body, ts] : sentAt) {
    if (sent(ts) >= built - 500ms) continue;
    ++before;
    arrived += got.count(body);
  }
  EXPECT_GT(before, 60u);
  EXPECT_EQ(arrived, before) << "pictures sent live before the build";
  const std::string text = log();
  EXPECT_NE(text.find("delay: dumped 2s ("), std::string::npos) << text;
  EXPECT_NE(text.find("delay screen frozen for viewers"), std::string::npos) << text;
  EXPECT_NE(text.find("delay screen over, viewers see the stream again"), std::string::npos) << text;
}

// Built by playing slower and left by playing faster: every picture once,
// in order, spaced by the speed, and the audio stretched by the carried
// ffmpeg.exe, frame after frame.
TEST_F(WindowsProgram, DelayBuiltSlowerAndLeftFasterWhileLive) {
  TempDir peers;
  testing::RtmpSink viewers;
  const auto clip = uniqueClip(peers, 60);
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> sent;  // pictures in order, with their timestamps
  for (const auto& t : testing::readFlvTags(clip)) {
    if (t.type == 9 && isPicture(t.body)) sent.emplace_back(t.body, t.timestamp);
  }
  lagwell = start({"-target", "cam=" + viewers.url("live")});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  ASSERT_EQ(command("/length/5"), 204);
  obs = publish("cam/show", clip);
  ASSERT_TRUE(viewers.waitForMessages(300, 30s)) << log();
  const auto slower = Clock::now();
  ASSERT_EQ(command("/stretch?pct=25"), 204);
  ASSERT_TRUE(eventually([&] { return delayState() == "on"; }, 30s)) << log();
  const auto built = Clock::now();
  ASSERT_TRUE(eventually([&] { return Clock::now() > built + 1s; }, 5s));
  const auto faster = Clock::now();
  ASSERT_EQ(command("/speedup?pct=25"), 204);
  EXPECT_EQ(delayState(), "catching");
  ASSERT_TRUE(eventually([&] { return delayState() == "off"; }, 30s)) << log();
  const auto live = Clock::now();
  ASSERT_TRUE(playedOut());
  ASSERT_TRUE(viewers.waitForEnd(0, 10s));
  const auto msgs = viewers.messages(0);
  EXPECT_EQ(log().find("the audio goes out as it came"), std::string::npos) << log();
  EXPECT_EQ(log().find("audio splice: "), std::string::npos) << log();

  std::vector<testing::SinkMessage> pictures;
  for (const auto& m : msgs) {
    if (m.type == 9 && isPicture(m.body.span())) pictures.push_back(m);
  }
  ASSERT_EQ(pictures.size(), sent.size()) << "every picture once";
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(bytesOf(pictures[i].body), sent[i].first) << "picture " << i << " in its place";
  }
  const struct {
    const char* name;
    Clock::time_point from, to;
    double speed;
  } ramps[] = {{"slower", slower + 500ms, built - 500ms, 0.75}, {"faster", faster + 500ms, live - 500ms, 1.25}};
  for (const auto& r : ramps) {
    int n = 0;
    for (size_t i = 1; i < pictures.size(); ++i) {
      if (pictures[i - 1].arrival < r.from || pictures[i].arrival > r.to) continue;
      const double step = inSeconds(pictures[i].timestamp - pictures[i - 1].timestamp) * 1000;
      EXPECT_NEAR(step, (sent[i].second - sent[i - 1].second) / r.speed, 1.01) << r.name << ", picture " << i;
      ++n;
    }
    EXPECT_GT(n, 100) << r.name;
  }
  // The stretched audio: 1024 samples at 48 kHz each, one after the other.
  std::optional<std::chrono::nanoseconds> last;
  int stretched = 0;
  for (const auto& m : msgs) {
    if (m.type != 8 || m.body.size() <= 2 || m.body[1] != 1 || m.arrival < slower + 500ms || m.arrival > built - 500ms)
      continue;
    if (last) {
      EXPECT_NEAR(inSeconds(m.timestamp - *last) * 1000, 1024.0 / 48, 1.01);
    }
    last = m.timestamp;
    ++stretched;
  }
  EXPECT_GT(stretched, 300);
}

// A platform that goes away mid-stream is tried again with back-off and gets
// the stream back from a key frame; the other destination never notices.
TEST_F(WindowsProgram, ADestinationThatGoesAwayIsTriedAgainAlone) {
  TempDir peers;
  testing::NginxRtmp steady(peers / "steady");
  testing::RtmpSink flaky;
  testing::writeFile(programDir_ / "settings-test.json",
                     R"({"v": 2, "encoders": [{"name": "cam"}], "destinations": [{"id": "flaky", "platform": "custom",
                        "source": {"encoder": "cam"}, "server": ")" +
                         flaky.url("live") + R"("}]})");
  const auto clip = uniqueClip(peers, 16);
  lagwell = start({"-target", "cam=rtmp://127.0.0.1:" + std::to_string(steady.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  obs = publish("cam/both", clip);
  ASSERT_TRUE(flaky.waitForMessages(60, 30s)) << log();

  flaky.close();
  const auto flakyOutput = [&]() -> nlohmann::json {
    const auto s = status();
    if (!s.is_object()) return nullptr;
    for (const auto& o : s["outputs"]) {
      if (o.value("destination", "") == "flaky") return o;
    }
    return nullptr;
  };
  ASSERT_TRUE(eventually([&] { return log().find("Trying again in 2s") != std::string::npos; }, 30s)) << log();
  const auto down = flakyOutput();
  ASSERT_TRUE(down.is_object()) << status().dump();
  EXPECT_EQ(down["state"], "down") << down.dump();
  EXPECT_NE(log().find("Trying again in 1s; OBS and the other destinations carry on"), std::string::npos) << log();
  ASSERT_TRUE(flaky.restart().ok());
  ASSERT_TRUE(flaky.waitForPublishes(2, 20s)) << log();
  ASSERT_TRUE(eventually([&] {
    const auto o = flakyOutput();
    return o.is_object() && o["state"] == "sending";
  })) << log();

  ASSERT_TRUE(playedOut());
  // Back from the sequence headers at 0, then a key frame.
  const auto again = flaky.messages(flaky.publishes().size() - 1);
  const auto firstPicture =
      std::find_if(again.begin(), again.end(), [](const auto& m) { return m.type == 9 && isPicture(m.body.span()); });
  ASSERT_NE(firstPicture, again.end());
  EXPECT_TRUE(isKeyPicture(firstPicture->body.span()));
  EXPECT_TRUE(std::any_of(again.begin(), firstPicture, [](const auto& m) { return m.type == 9; }))
      << "the video sequence header comes first";
  // The steady platform got every picture, once.
  EXPECT_TRUE(videoBodies(steady.recordDir / "both.flv") == videoBodies(clip)) << log() << steady.errorLog();
}

}  // namespace
}  // namespace lagwell
