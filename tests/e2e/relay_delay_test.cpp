// The delay as viewers get it, measured at a destination that timestamps
// every arrival.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "e2e/relay_harness.h"
#include "media/flv.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/probe.h"
#include "support/rtmp_player.h"
#include "support/rtmp_sink.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Clock = std::chrono::system_clock;

// A legacy AAC frame of silence, mono or stereo.
bool isSilence(const SharedBytes& b) {
  if (b.size() < 2 || b[0] != 0xAF || b[1] != 1) return false;
  const auto rest = b.span().subspan(2);
  return std::equal(rest.begin(), rest.end(), std::begin(relay::kSilentMono), std::end(relay::kSilentMono)) ||
         std::equal(rest.begin(), rest.end(), std::begin(relay::kSilentStereo), std::end(relay::kSilentStereo));
}

bool isKey(const testing::SinkMessage& m) {
  return m.type == 9 && relay::classifyVideo(m.body.span()) == relay::Kind::Key;
}

struct Stream {
  testing::TempDir dir;
  testing::RtmpSink sink;
  testing::RelayHarness relay;
  std::unique_ptr<testing::FlvPublisher> pub;

  explicit Stream(Duration length)
      : relay(
            [this](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
              return std::vector<relay::OutputRequest>{testing::routeTo("live", sink.url("live") + "#dest-key")};
            },
            length) {}

  Clock::time_point publish(int loops) {
    testing::PublishOptions o;
    o.url = relay.url("main") + "#obs-key";
    o.tags = testing::readFlvTags(testing::sampleFlv());
    o.loops = loops;
    pub = std::make_unique<testing::FlvPublisher>(o);
    const auto t = Clock::now();
    pub->start();
    EXPECT_TRUE(pub->waitPublished(10s));
    return t;
  }
};

TEST(RelayDelay, ArmedDelayHoldsEveryPacketBackByItsLength) {
  Stream s(3s);
  s.relay.ctrl.arm();
  const auto start = s.publish(1);
  ASSERT_TRUE(s.pub->wait(30s).ok());
  ASSERT_TRUE(s.sink.waitForPublishes(1, 10s));
  ASSERT_TRUE(s.sink.waitForEnd(0, 20s));
  const auto msgs = s.sink.messages(0);
  ASSERT_GT(msgs.size(), 100u);
  Duration least = 1h, most{};
  for (const auto& m : msgs) {
    if (m.type == 18) continue;
    // The encoder sends each packet no earlier than start + its timestamp.
    const Duration held = std::chrono::duration_cast<Duration>(m.arrival - (start + m.timestamp));
    least = std::min(least, held);
    most = std::max(most, held);
  }
  EXPECT_GE(least, 3s) << "a packet left before the delay had passed";
  EXPECT_LT(most, 3s + 250ms) << "a packet left late";
  RecordProperty("held_min_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(least).count()));
  RecordProperty("held_max_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(most).count()));
}

// Turned on while live, then skipped, then built again and caught up.
TEST(RelayDelay, BuildSkipAndCatchUpWhileLive) {
  Stream s(2s);
  testing::LogCapture log;
  s.publish(6);  // 18 s of stream
  ASSERT_TRUE(s.sink.waitForPublishes(1, 10s));
  // Each step waits for the stream to have reached the sink that far.
  const auto reached = [&](Clock::time_point t) {
    return eventually(
        [&] {
          const auto m = s.sink.messages(0);
          return !m.empty() && m.back().arrival > t;
        },
        20s);
  };
  ASSERT_TRUE(s.sink.waitForMessages(50, 10s)) << "live before the build";
  const auto built = Clock::now();
  ASSERT_TRUE(s.relay.ctrl.turnOn());
  ASSERT_TRUE(
      eventually([&] { return log.contains("main/live: delay screen over, viewers see the stream again"); }, 20s));
  ASSERT_TRUE(reached(built + 4s));
  const auto skipped = Clock::now();
  s.relay.ctrl.skip();
  ASSERT_TRUE(reached(skipped + 2s));
  ASSERT_TRUE(s.relay.ctrl.turnOn());
  ASSERT_TRUE(eventually([&] { return s.relay.ctrl.snapshot().state == relay::State::On; }, 20s));
  ASSERT_TRUE(reached(Clock::now() + 1s));
  const auto caught = Clock::now();
  ASSERT_TRUE(s.relay.ctrl.catchUp());
  ASSERT_TRUE(eventually([&] { return s.relay.ctrl.snapshot().state == relay::State::Off; }, 20s));
  ASSERT_TRUE(reached(caught + 4s));
  s.pub->stop();
  ASSERT_TRUE(s.sink.waitForEnd(0, 20s));
  const auto msgs = s.sink.messages(0);

  // Output timestamps never go back, per kind of message.
  Duration lastVideo{}, lastAudio{};
  for (const auto& m : msgs) {
    Duration& last = m.type == 9 ? lastVideo : lastAudio;
    if (m.type == 18) continue;
    EXPECT_GE(m.timestamp, last) << "type " << int(m.type);
    last = m.timestamp;
  }

  // While the delay built: the last key frame again every 500 ms, with silence.
  std::vector<testing::SinkMessage> during;
  for (const auto& m : msgs) {
    if (m.arrival > built + 200ms && m.arrival < built + 1800ms) during.push_back(m);
  }
  int frozen = 0, silent = 0;
  SharedBytes lastKey;
  for (const auto& m : during) {
    if (m.type == 9) {
      EXPECT_TRUE(isKey(m)) << "only the frozen key frame goes out while the delay builds";
      ++frozen;
    }
    if (m.type == 8 && isSilence(m.body)) ++silent;
  }
  EXPECT_GE(frozen, 2);
  EXPECT_LE(frozen, 4);
  EXPECT_GE(silent, 50) << "about 43 silent AAC frames a second at 44.1 kHz";

  // The first real packet after the build is a key frame 20 ms after the last
  // output timestamp: the first picture after the build that isn't the frozen one.
  ASSERT_FALSE(during.empty());
  const auto frozenPicture = std::find_if(during.begin(), during.end(), [](const auto& m) { return m.type == 9; });
  ASSERT_NE(frozenPicture, during.end());
  size_t first = 0;
  for (size_t i = 1; i < msgs.size(); ++i) {
    if (msgs[i].arrival > built + 1s && msgs[i].type == 9 &&
        !std::ranges::equal(msgs[i].body.span(), frozenPicture->body.span())) {
      first = i;
      break;
    }
  }
  ASSERT_GT(first, 0u);
  EXPECT_TRUE(log.contains("main/live: delay screen frozen for viewers"));
  EXPECT_TRUE(log.contains("main/live: delay screen over, viewers see the stream again"));
  EXPECT_TRUE(isKey(msgs[first]));
  Duration before{};
  for (size_t i = 0; i < first; ++i) before = std::max(before, msgs[i].timestamp);
  // At least 20 ms after the highest output time, and where the clock stands:
  // the delay screen moves its output on every 100 ms.
  EXPECT_GE(msgs[first].timestamp, before + 20ms);
  EXPECT_LE(msgs[first].timestamp, before + 20ms + 100ms + 24ms);

  // Skip: straight back to live, on a key frame. The one picture already on
  // its way when skip was pressed may still land before it.
  size_t afterSkip = 0, onItsWay = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].arrival <= skipped || msgs[i].type != 9) continue;
    if (isKey(msgs[i])) {
      afterSkip = i;
      break;
    }
    ++onItsWay;
  }
  ASSERT_GT(afterSkip, 0u);
  EXPECT_LE(onItsWay, 1u) << "pictures of the delayed stream after the skip";
  EXPECT_LT(msgs[afterSkip].arrival - skipped, 1100ms) << "a key frame comes every second";

  // Catch up: what arrived before the press plays out at the old delay, then live.
  EXPECT_TRUE(eventually([&] { return s.relay.ctrl.snapshot().state == relay::State::Off; }, 5s));
  const auto late = std::find_if(msgs.begin(), msgs.end(), [&](const auto& m) { return m.arrival > caught + 1500ms; });
  ASSERT_NE(late, msgs.end());
  EXPECT_TRUE(log.contains("delay: catch up (state catching, delay 2s, length 2s)"));
}

// How far the stream's own packets (not the delay screen's silence, nor its
// frozen picture repeated) run ahead of or behind the clock they started on:
// arrival minus timestamp against its value at the first, per kind.
struct ClockDrift {
  Duration ahead{};
  Duration behind{};
  Duration audioAhead{};
  Duration audioBehind{};
  size_t counted = 0;
};
ClockDrift clockDrift(const std::vector<testing::SinkMessage>& msgs) {
  ClockDrift d;
  std::optional<Duration> start, audioStart;
  SharedBytes lastKey;
  for (const auto& m : msgs) {
    if (m.type == 8 && isSilence(m.body)) continue;
    if (m.type == 9 && isKey(m)) {
      if (std::ranges::equal(m.body.span(), lastKey.span())) continue;
      lastKey = m.body;
    }
    if (m.type != 8 && m.type != 9) continue;
    const Duration lead = m.timestamp - std::chrono::duration_cast<Duration>(m.arrival.time_since_epoch());
    auto& first = m.type == 9 ? start : audioStart;
    if (!first) first = lead;
    (m.type == 9 ? d.ahead : d.audioAhead) = std::max(m.type == 9 ? d.ahead : d.audioAhead, lead - *first);
    (m.type == 9 ? d.behind : d.audioBehind) = std::max(m.type == 9 ? d.behind : d.audioBehind, *first - lead);
    ++d.counted;
  }
  return d;
}

void recordDrift(const ClockDrift& d) {
  const auto ms = [](Duration x) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(x).count());
  };
  ::testing::Test::RecordProperty("ahead_ms", ms(d.ahead));
  ::testing::Test::RecordProperty("behind_ms", ms(d.behind));
  ::testing::Test::RecordProperty("audio_ahead_ms", ms(d.audioAhead));
  ::testing::Test::RecordProperty("audio_behind_ms", ms(d.audioBehind));
}

// Players pace themselves by timestamps: through builds, skips, catch-ups
// and dumps, what reaches the platform minus its timestamp stays as it was
// at the start (skips used to burst out what followed the key frame).
TEST(RelayDelay, SplicesKeepToTheClock) {
  Stream s(2s);
  testing::LogCapture log;
  s.publish(0);
  ASSERT_TRUE(s.sink.waitForMessages(50, 10s));
  const std::function<void()> kinds[] = {
      [&] { s.relay.ctrl.turnOn(); },
      [&] { s.relay.ctrl.skip(); },
      [&] { s.relay.ctrl.catchUp(); },
      [&] { s.relay.ctrl.dump(1s); },
  };
  for (int i = 0; i < 16; ++i) {
    kinds[(i * 3 + i / 4) % std::size(kinds)]();
    // The next press once the stream reached the sink 1.3 to 1.7 s on, so
    // presses fall anywhere between key frames.
    const auto t = Clock::now() + 1300ms + (i * 130 % 400) * 1ms;
    ASSERT_TRUE(eventually(
        [&] {
          const auto m = s.sink.messages(0);
          return !m.empty() && m.back().arrival > t;
        },
        20s));
  }
  s.pub->stop();
  ASSERT_TRUE(s.sink.waitForEnd(0, 20s));
  const auto drift = clockDrift(s.sink.messages(0));
  EXPECT_LE(drift.ahead, 100ms) << "pictures ran ahead of the clock";
  EXPECT_LE(drift.behind, 100ms) << "pictures fell behind the clock";
  EXPECT_LE(drift.audioAhead, 100ms) << "audio ran ahead of the clock";
  EXPECT_LE(drift.audioBehind, 100ms) << "audio fell behind the clock";
  recordDrift(drift);
}

// 10 s as OBS sends it, looped: 30 pictures a second, a key frame every 2 s,
// 48 kHz stereo AAC.
std::vector<testing::FlvTag> obsStream(const testing::TempDir& dir) {
  const auto out = dir / "obs.flv";
  std::string err;
  const int rc = testing::runProgram({"ffmpeg",   "-nostdin",  "-loglevel", "error",
                                      "-f",       "lavfi",     "-i",        "testsrc2=size=320x240:rate=30",
                                      "-f",       "lavfi",     "-i",        "sine=frequency=1000:sample_rate=48000",
                                      "-t",       "10",        "-c:v",      "libx264",
                                      "-preset",  "ultrafast", "-g",        "60",
                                      "-pix_fmt", "yuv420p",   "-c:a",      "aac",
                                      "-b:a",     "160k",      "-ac",       "2",
                                      "-f",       "flv",       out.string()},
                                     dir.path(), std::chrono::seconds(60), &err);
  EXPECT_EQ(rc, 0) << err;
  return testing::readFlvTags(out);
}

// Viewers of the platform pace themselves by what it serves: through fifty
// presses of every kind, builds and leaves by speed among them and a press
// that changes a ramp under way, what nginx-rtmp serves keeps to the clock.
TEST(RelayDelay, FiftyPressesOfEveryKindKeepToTheClockAtThePlatform) {
  constexpr Duration kStretcherDepth = std::chrono::milliseconds(250);
  if (!testing::haveProgram("nginx") || !std::filesystem::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")) {
    GTEST_SKIP() << "needs nginx with its RTMP module";
  }
  const std::string ffmpeg = testing::builtTool("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
  relay::setTools({{"ffmpeg", ffmpeg}});
  constexpr double kRate = 0.25;
  testing::TempDir dir;
  testing::NginxRtmp nginx(dir / "nginx");
  const std::string platform = fmt::format("rtmp://127.0.0.1:{}/live", nginx.port);
  // The viewer waits on the platform before anything is published, so it
  // sees the stream from its first packet.
  testing::RtmpPlayer viewer(platform + "#dest-key");
  if (!viewer.waitPlaying(10s)) GTEST_SKIP() << "nginx-rtmp would not play: " << viewer.error().value_or("no answer");
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{testing::routeTo("live", platform + "#dest-key")};
      },
      5s);
  testing::LogCapture log;
  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs-key";
  o.tags = obsStream(dir);
  o.loops = 0;
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));
  ASSERT_TRUE(viewer.waitForMessages(50, 10s)) << viewer.error().value_or("");

  auto& c = relay.ctrl;
  const auto state = [&](relay::State s) {
    return [&c, s] { return eventually([&] { return c.snapshot().state == s; }, 10s); };
  };
  const auto dumped = [&](relay::Rebuild r) {
    return [&c, r] { return c.dump(1s, nullptr, r, kRate) == relay::DumpResult::Dumped; };
  };
  const struct Press {
    const char* name;
    std::function<bool()> press;
    std::function<bool()> settle;  // the state the next press needs
  } cycle[] = {
      {"build by the screen", [&] { return c.turnOn(); }, nullptr},
      {"the screen's build by speed", [&] { return c.stretch(kRate); }, nullptr},
      {"dump, build again by speed", dumped(relay::Rebuild::Stretch), nullptr},
      {"the ramp's build by the screen", [&] { return c.turnOn(); }, state(relay::State::On)},
      {"dump behind the screen", dumped(relay::Rebuild::Screen), nullptr},
      {"dump, the delay shorter", dumped(relay::Rebuild::None), nullptr},
      {"leave by speed or catch up", nullptr, nullptr},
      {"skip mid-leave",
       [&] {
         c.skip();
         return true;
       },
       nullptr},
      {"build by speed", [&] { return c.stretch(kRate); }, nullptr},
      {"leave by speed mid-build", [&] { return c.speedUp(kRate); }, state(relay::State::Off)},
  };
  for (int i = 0; i < 50; ++i) {
    const Press& p = cycle[i % std::size(cycle)];
    const int round = i / static_cast<int>(std::size(cycle));
    SCOPED_TRACE(fmt::format("press {} ({}), state before {}", i, p.name, relay::stateName(c.snapshot().state)));
    const bool took = p.press ? p.press() : (round % 2 == 0 ? c.speedUp(kRate) : c.catchUp());
    EXPECT_TRUE(took) << "the press did nothing";
    // The next once the stream reached the viewer 1 to 1.4 s on, so that
    // presses fall anywhere between key frames.
    const auto t = Clock::now() + 1000ms + (i * 130 % 400) * 1ms;
    ASSERT_TRUE(eventually(
        [&] {
          const auto m = viewer.messages();
          return !m.empty() && m.back().arrival > t;
        },
        20s))
        << viewer.error().value_or("");
    if (p.settle) {
      ASSERT_TRUE(p.settle()) << "state " << relay::stateName(c.snapshot().state);
    }
  }
  pub.stop();
  ASSERT_TRUE(pub.wait(10s).ok());
  EXPECT_FALSE(log.contains("the audio goes out as it came"));

  const auto drift = clockDrift(viewer.messages());
  ASSERT_GT(drift.counted, 1000u);
  EXPECT_LE(drift.ahead, 100ms) << "pictures ran ahead of the clock";
  EXPECT_LE(drift.behind, 100ms) << "pictures fell behind the clock";
  EXPECT_LE(drift.audioAhead, 100ms) << "audio ran ahead of the clock";
  // Stretched audio leaves as late as the stretcher is deep (about 160 ms);
  // its timestamps keep to the clock all the same.
  EXPECT_LE(drift.audioBehind, 100ms + kStretcherDepth) << "audio fell behind the clock";
  recordDrift(drift);
}

// Skip pressed by mistake while live: nothing is held back, so nothing may be
// dropped.
TEST(RelayDelay, SkipWhileLiveDropsNothing) {
  Stream s(2s);
  testing::LogCapture log;
  s.publish(2);
  ASSERT_TRUE(s.sink.waitForMessages(30, 10s));
  s.relay.ctrl.skip();
  ASSERT_TRUE(s.pub->wait(30s).ok());
  ASSERT_TRUE(s.sink.waitForEnd(0, 20s));
  // What the relay took in, from its closing line, all reached the sink.
  ASSERT_TRUE(eventually([&] { return log.contains("main/live: done after"); }, 10s));
  int in = -1, out = -2;
  for (const auto& l : log.lines()) {
    const auto at = l.find("main/live: done after");
    if (at == std::string::npos) continue;
    const auto p = l.find("packets in ", at);
    ASSERT_NE(p, std::string::npos) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + p, "packets in %d out %d", &in, &out), 2) << l;
  }
  EXPECT_EQ(in, out);
  EXPECT_EQ(s.sink.messages(0).size(), static_cast<size_t>(in));
}

}  // namespace
}  // namespace lagwell
