// The delay built by playing slower and left by playing faster, as a
// platform gets it: the relay in process with the carried ffmpeg stretching
// the audio, a destination that timestamps every arrival, and Debian's
// ffmpeg to hear what arrived.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>

#include "e2e/relay_harness.h"
#include "media/flv.h"
#include "support/aac_tone.h"
#include "support/multitrack.h"
#include "support/probe.h"
#include "support/rtmp_sink.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Clock = std::chrono::system_clock;

constexpr double kRate = 0.25;  // the fastest builds and leaves, so the case is short
constexpr int kToneHz = 1000;
constexpr int kSampleRate = 48000;

// 40 s as OBS sends it, 30 pictures a second with a key frame every 2 s,
// 48 kHz stereo AAC at 160 kb/s of an unbroken 1 kHz tone.
std::vector<testing::FlvTag> toneStream(const std::filesystem::path& dir) {
  const auto out = dir / "tone.flv";
  std::string err;
  const int rc = testing::runProgram(
      {"ffmpeg",   "-nostdin",  "-loglevel", "error",
       "-f",       "lavfi",     "-i",        "testsrc2=size=320x240:rate=30",
       "-f",       "lavfi",     "-i",        fmt::format("sine=frequency={}:sample_rate={}", kToneHz, kSampleRate),
       "-t",       "40",        "-c:v",      "libx264",
       "-preset",  "ultrafast", "-g",        "60",
       "-pix_fmt", "yuv420p",   "-c:a",      "aac",
       "-b:a",     "160k",      "-ac",       "2",
       "-f",       "flv",       out.string()},
      dir, std::chrono::seconds(60), &err);
  EXPECT_EQ(rc, 0) << err;
  return testing::readFlvTags(out);
}

// Waits until the platform got something after t.
bool arrivedBy(const testing::RtmpSink& sink, Clock::time_point t) {
  return eventually(
      [&] {
        const auto m = sink.messages(0);
        return !m.empty() && m.back().arrival > t;
      },
      30s);
}

TEST(RelayStretch, BuiltSlowerAndLeftFasterEveryPictureOnceTheToneKept) {
  const std::string ffmpeg = testing::builtTool("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
  if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs Debian's ffmpeg to hear what arrived";
  relay::setTools({{"ffmpeg", ffmpeg}});
  testing::TempDir dir;
  testing::RtmpSink sink;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{testing::routeTo("live", sink.url("live") + "#dest-key")};
      },
      3s);
  testing::LogCapture log;
  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs-key";
  o.tags = toneStream(dir.path());
  ASSERT_GT(o.tags.size(), 1000u);
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));
  ASSERT_TRUE(sink.waitForMessages(50, 10s));
  const auto reached = [&](Clock::time_point t) { return arrivedBy(sink, t); };

  const auto slower = Clock::now();
  ASSERT_TRUE(relay.ctrl.stretch(kRate));
  EXPECT_NEAR(inSeconds(relay.ctrl.snapshot().left), 12, 0.1) << "3 s at 25 % of the time passed";
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::On; }, 20s));
  const auto built = Clock::now();
  ASSERT_TRUE(reached(built + 1s));
  const auto faster = Clock::now();
  ASSERT_TRUE(relay.ctrl.speedUp(kRate));
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::Off; }, 20s));
  const auto live = Clock::now();
  ASSERT_TRUE(reached(live + 1s));
  pub.stop();
  ASSERT_TRUE(pub.wait(10s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 20s));
  EXPECT_FALSE(log.contains("the audio goes out as it came"));
  EXPECT_FALSE(log.contains("audio splice: "));

  // Every picture once, in order: what arrived is what was sent.
  std::vector<SharedBytes> sent;
  const auto& tags = o.tags;
  const auto msgs = sink.messages(0);
  std::vector<testing::SinkMessage> pictures;
  for (const auto& m : msgs) {
    if (m.type == 9) pictures.push_back(m);
  }
  ASSERT_EQ(pictures.size(), pub.counts().video);
  if (!pictures.empty() && pictures.back().body.size() > 1 && pictures.back().body[1] == 2) pictures.pop_back();
  // Each picture's loop of the sample and its time there.
  std::vector<std::pair<int, double>> source;
  size_t i = 0;
  for (int loop = 0; i < pictures.size(); ++loop) {
    for (const auto& t : tags) {
      // The headers go out once, the end of the sequence only at the end.
      const bool config = relay::classifyVideo(t.body) == relay::Kind::Config;
      const bool ending = t.body.size() > 1 && t.body[1] == 2;
      if (t.type != 9 || (loop > 0 && config) || ending) continue;
      if (i == pictures.size()) break;
      ASSERT_TRUE(std::ranges::equal(pictures[i].body.span(), t.body)) << "picture " << i;
      source.emplace_back(loop, t.timestamp);
      ++i;
    }
  }

  // Spaced by the speed while it changes: 33.3 ms of the stream's becomes
  // 44.4 slower and 26.7 faster (timestamps are whole milliseconds).
  const struct {
    const char* name;
    Clock::time_point from, to;
    double speed;
  } spans[] = {
      {"slower", slower + 500ms, built - 500ms, 1 - kRate},
      {"faster", faster + 500ms, live - 500ms, 1 + kRate},
  };
  for (const auto& span : spans) {
    SCOPED_TRACE(span.name);
    double sum = 0, want = 0;
    int n = 0;
    for (size_t k = 1; k < pictures.size(); ++k) {
      if (pictures[k - 1].arrival < span.from || pictures[k].arrival > span.to) continue;
      if (source[k].first != source[k - 1].first) continue;  // the sample starts again
      const double step = inSeconds(pictures[k].timestamp - pictures[k - 1].timestamp) * 1000;
      const double was = source[k].second - source[k - 1].second;
      EXPECT_NEAR(step, was / span.speed, 1.01) << "picture " << k;
      sum += step;
      want += was / span.speed;
      ++n;
    }
    ASSERT_GT(n, 50);
    EXPECT_NEAR(sum / n, want / n, 0.1);
  }

  // The tone as a viewer hears it: the pitch kept and no click, through
  // live, both ramps and the splices into them.
  const auto flv = dir / "arrived.flv";
  ASSERT_TRUE(testing::writeFlv(flv, sink.tags(0)).ok());
  const auto pcmFile = dir / "arrived.f32";
  ASSERT_TRUE(testing::runFfmpeg(
      dir.path(), {"-i", flv.string(), "-vn", "-af", "pan=mono|c0=c0", "-f", "f32le", pcmFile.string()}));
  const std::string raw = testing::readFile(pcmFile);
  std::vector<float> x(raw.size() / sizeof(float));
  std::memcpy(x.data(), raw.data(), x.size() * sizeof(float));
  ASSERT_GT(x.size(), static_cast<size_t>(kSampleRate * 20));
  // Where in what was heard the audio that reached the platform at t lies.
  std::optional<Duration> firstAudio;
  const auto heardAt = [&](Clock::time_point t) {
    for (const auto& m : msgs) {
      if (m.type != 8 || m.body.size() <= 2 || m.body[1] != 1) continue;
      if (!firstAudio) firstAudio = m.timestamp;
      if (m.arrival >= t) return static_cast<size_t>(inSeconds(m.timestamp - *firstAudio) * kSampleRate);
    }
    return x.size();
  };
  // Where a ramp ends the stretched audio is spliced back into the stream's
  // own: built, and back to live.
  const size_t ends[] = {heardAt(built), heardAt(live)};
  const auto nearEnd = [&](size_t e, size_t from, size_t to) {
    return e + kSampleRate / 2 > from && e < to + kSampleRate / 2;
  };
  const float amplitude = testing::peak(x);
  const auto toneStep = static_cast<float>(amplitude * 2 * std::numbers::pi * kToneHz / kSampleRate);
  const size_t window = kSampleRate / 2;
  for (size_t at = kSampleRate / 10; at + window < x.size(); at += window) {
    const std::vector<float> part(x.begin() + static_cast<ptrdiff_t>(at),
                                  x.begin() + static_cast<ptrdiff_t>(at + window));
    const double seconds = static_cast<double>(at) / kSampleRate;
    EXPECT_LT(testing::largestStep(part), toneStep * 1.1F + 0.002F) << "a click at " << seconds << " s";
    // The crossfade dips where the two sides meet out of phase.
    if (std::any_of(std::begin(ends), std::end(ends), [&](size_t e) { return nearEnd(e, at, at + window); })) continue;
    EXPECT_NEAR(testing::toneFrequency(x, at, at + window, kSampleRate), kToneHz, kToneHz * 0.005)
        << "at " << seconds << " s";
  }
}

// What a picture says, in the legacy form, whichever form it arrived in.
std::vector<uint8_t> legacyPicture(std::span<const uint8_t> body) {
  if (testing::multitrackTrack(body) < 0) return {body.begin(), body.end()};
  auto legacy = testing::toLegacy(body);
  EXPECT_TRUE(legacy.ok());
  return legacy.ok() ? *legacy : std::vector<uint8_t>{};
}

bool isCodedPicture(std::span<const uint8_t> legacy) { return legacy.size() > 1 && legacy[1] == 1; }

// An input of OBS's shape (testing::makeObsFlv).
std::vector<testing::FlvTag> obsInput(const testing::TempDir& dir, const std::string& name, const std::string& size,
                                      int toneHz, int seconds) {
  const auto file = dir / (name + ".flv");
  if (auto st = testing::makeObsFlv(file, size, toneHz, seconds); !st) {
    ADD_FAILURE() << st.error().message();
    return {};
  }
  return testing::readFlvTags(file);
}

relay::OutputRequest platformRoute(const std::string& name, const std::string& url, const std::string& platform,
                                   bool vertical) {
  relay::OutputRequest r = testing::routeTo(name, url);
  r.platform = platform;
  r.vertical = vertical;
  return r;
}

// Enhanced Broadcasting through a build by slowing down and a leave by
// speeding up: the horizontal and the vertical destination get each picture
// of theirs once, in order, spaced by the speed, and the one that takes
// every track gets both canvases and both audio tracks, each stretched and
// unbroken.
TEST(RelayStretch, MultitrackThroughARampEveryTrackKept) {
  const std::string ffmpeg = testing::builtTool("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
  relay::setTools({{"ffmpeg", ffmpeg}});
  testing::TempDir dir;
  // Long enough for both ramps at 25 % with a 3 s delay, and live either side.
  constexpr int kSeconds = 34;
  const auto horizontal = obsInput(dir, "horizontal", "320x180", kToneHz, kSeconds);
  const auto vertical = obsInput(dir, "vertical", "180x320", 0, kSeconds);
  const auto second = obsInput(dir, "second", "", 440, kSeconds);
  auto merged = testing::mergeMultitrack(horizontal, vertical);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  auto tags = testing::addAudioTrack(*merged, second, 1);
  ASSERT_TRUE(tags.ok()) << tags.error().message();

  testing::RtmpSink sink;
  testing::LogCapture log;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{platformRoute("horizontal", sink.url() + "#h", "youtube", false),
                                                 platformRoute("vertical", sink.url() + "#v", "tiktok", true),
                                                 platformRoute("every", sink.url() + "#t", "twitch", false)};
      },
      3s);
  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs?clientConfigId=abc";
  o.tags = *tags;
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));
  ASSERT_TRUE(sink.waitForPublishes(3, 10s));
  ASSERT_TRUE(sink.waitForMessages(300, 10s));
  const auto reached = [&](Clock::time_point t) {
    return eventually(
        [&] {
          const auto m = sink.messages();
          return !m.empty() && m.back().arrival > t;
        },
        30s);
  };
  const auto slower = Clock::now();
  ASSERT_TRUE(relay.ctrl.stretch(kRate));
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::On; }, 20s));
  const auto built = Clock::now();
  ASSERT_TRUE(reached(built + 1s));
  const auto faster = Clock::now();
  ASSERT_TRUE(relay.ctrl.speedUp(kRate));
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::Off; }, 20s));
  const auto live = Clock::now();
  ASSERT_TRUE(pub.wait(30s).ok()) << "the stream ended live";
  for (size_t p = 0; p < 3; ++p) ASSERT_TRUE(sink.waitForEnd(p, 20s));
  EXPECT_FALSE(log.contains("the audio goes out as it came"));
  EXPECT_FALSE(log.contains("audio splice: "));

  // Per canvas, the pictures sent with their timestamps.
  std::map<int, std::vector<testing::FlvTag>> sent;
  for (const auto& t : *tags) {
    if (t.type != 9) continue;
    auto legacy = legacyPicture(t.body);
    if (isCodedPicture(legacy)) sent[testing::multitrackTrack(t.body)].push_back({9, t.timestamp, std::move(legacy)});
  }
  // Per audio track, the frames sent, without their prefix.
  std::map<int, std::set<std::vector<uint8_t>>> ownAudio;
  for (const auto& t : *tags) {
    if (t.type != 8) continue;
    const bool multi = t.body[0] == 0x95;
    const size_t prefix = multi ? 7 : 2;
    if (t.body[1] != 1) continue;
    ownAudio[multi ? t.body[6] : 0].emplace(t.body.begin() + static_cast<ptrdiff_t>(prefix), t.body.end());
  }
  ASSERT_EQ(ownAudio.size(), 2u);

  std::map<std::string, size_t> byKey;
  for (size_t i = 0; i < sink.publishes().size(); ++i) byKey[sink.publishes()[i].key] = i;
  const struct Destination {
    const char* key;
    std::vector<int> canvases;  // the stream's video tracks, as numbered in what was sent
    std::vector<int> audio;
  } destinations[] = {{"h", {0}, {0}}, {"v", {1}, {0}}, {"t", {0, 1}, {0, 1}}};
  const double frame = 1024.0 / kSampleRate * 1000;
  double worstAudioStep = 0;
  for (const auto& d : destinations) {
    SCOPED_TRACE(d.key);
    ASSERT_EQ(byKey.count(d.key), 1u);
    const auto msgs = sink.messages(byKey.at(d.key));
    for (const int canvas : d.canvases) {
      SCOPED_TRACE(fmt::format("canvas {}", canvas));
      // A split destination gets its canvas as the legacy single track.
      std::vector<std::pair<const testing::SinkMessage*, std::vector<uint8_t>>> got;
      for (const auto& m : msgs) {
        if (m.type != 9) continue;
        const int track = testing::multitrackTrack(m.body.span());
        if (d.canvases.size() > 1 && track != canvas) continue;
        auto legacy = legacyPicture(m.body.span());
        if (isCodedPicture(legacy)) got.emplace_back(&m, std::move(legacy));
      }
      const auto& want = sent.at(canvas);
      ASSERT_EQ(got.size(), want.size()) << "every picture once";
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].second, want[i].body) << "picture " << i;

      const struct {
        const char* name;
        Clock::time_point from, to;
        double speed;
      } spans[] = {
          {"slower", slower + 500ms, built - 500ms, 1 - kRate},
          {"faster", faster + 500ms, live - 500ms, 1 + kRate},
      };
      for (const auto& span : spans) {
        SCOPED_TRACE(span.name);
        int n = 0;
        for (size_t k = 1; k < got.size(); ++k) {
          if (got[k - 1].first->arrival < span.from || got[k].first->arrival > span.to) continue;
          const double step = inSeconds(got[k].first->timestamp - got[k - 1].first->timestamp) * 1000;
          const double was = static_cast<double>(want[k].timestamp) - want[k - 1].timestamp;
          EXPECT_NEAR(step, was / span.speed, 1.01) << "picture " << k;
          ++n;
        }
        EXPECT_GT(n, 100);
      }
    }
    for (const int track : d.audio) {
      SCOPED_TRACE(fmt::format("audio track {}", track));
      std::optional<Duration> last;
      int stretched = 0, during = 0;
      Duration lastVideo{};
      for (const auto& m : msgs) {
        if (m.type == 9) lastVideo = std::max(lastVideo, m.timestamp);
        if (m.type != 8 || m.body.size() < 3) continue;
        const bool multi = m.body[0] == 0x95;
        if ((multi ? m.body[6] : 0) != track || m.body[1] != 1) continue;
        if (last) {
          const double step = inSeconds(m.timestamp - *last) * 1000;
          worstAudioStep = std::max(worstAudioStep, std::abs(step - frame));
          EXPECT_NEAR(step, frame, frame) << "a gap or an overlap at " << inSeconds(m.timestamp) << " s";
        }
        last = m.timestamp;
        if (m.arrival > slower + 500ms && m.arrival < built - 500ms) {
          ++during;
          const auto raw = m.body.span().subspan(multi ? 7 : 2);
          stretched += ownAudio.at(track).count(std::vector<uint8_t>(raw.begin(), raw.end())) == 0 ? 1 : 0;
        }
      }
      ASSERT_TRUE(last.has_value());
      EXPECT_GT(during, 300);
      EXPECT_EQ(stretched, during) << "every frame of the build through the stretcher";
      EXPECT_NEAR(inSeconds(*last), inSeconds(lastVideo), 0.15) << "the audio kept up with the pictures";
    }
  }
  RecordProperty("worst_audio_step_ms", fmt::format("{:.2f}", worstAudioStep));
}

// A flash every 2 s with a click at the same moment: through a build by
// slowing down and a leave by speeding up, each click is heard within 30 ms
// of its flash, and the delay stands when the status said it would.
TEST(RelayStretch, FlashesAndClicksStayTogetherAndTheDelayStandsWhenSaid) {
  const std::string ffmpeg = testing::builtTool("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
  if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs Debian's ffmpeg to see and hear what arrived";
  relay::setTools({{"ffmpeg", ffmpeg}});
  testing::TempDir dir;
  const auto source = dir / "flashes.flv";
  ASSERT_TRUE(testing::runFfmpeg(
      dir.path(),
      {"-f",
       "lavfi",
       "-i",
       "testsrc2=size=320x240:rate=30,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n\\,60)\\,0)'",
       "-f",
       "lavfi",
       "-i",
       "aevalsrc='if(lt(mod(t\\,2)\\,0.004)\\,0.8*sin(2*PI*3000*t)\\,0.05*sin(2*PI*440*t))':s=48000",
       "-t",
       "36",
       "-c:v",
       "libx264",
       "-preset",
       "ultrafast",
       "-g",
       "60",
       "-pix_fmt",
       "yuv420p",
       "-c:a",
       "aac",
       "-b:a",
       "160k",
       "-ac",
       "2",
       "-f",
       "flv",
       source.string()}));
  testing::RtmpSink sink;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{testing::routeTo("live", sink.url("live") + "#dest-key")};
      },
      3s);
  testing::LogCapture log;
  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs-key";
  o.tags = testing::readFlvTags(source);
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));
  ASSERT_TRUE(sink.waitForMessages(50, 10s));
  ASSERT_TRUE(arrivedBy(sink, Clock::now() + 1s)) << "a second live at the platform first";
  ASSERT_TRUE(relay.ctrl.stretch(kRate));
  const auto pressed = Clock::now();
  const Duration left = relay.ctrl.snapshot().left;
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::On; }, 20s));
  ASSERT_TRUE(arrivedBy(sink, Clock::now() + 2s)) << "two seconds at the full delay";
  ASSERT_TRUE(relay.ctrl.speedUp(kRate));
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::Off; }, 20s));
  ASSERT_TRUE(pub.wait(60s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 20s));
  EXPECT_FALSE(log.contains("the audio goes out as it came"));

  // How far behind viewers are at a moment: a picture's arrival against
  // its time in the stream (every picture arrives once, in order), from
  // where it stood while live.
  const auto msgs = sink.messages(0);
  const auto coded = [](std::span<const uint8_t> b) { return b.size() > 1 && b[1] == 1; };
  std::vector<Duration> times;
  for (const auto& t : o.tags) {
    if (t.type == 9 && coded(t.body)) times.push_back(std::chrono::milliseconds(t.timestamp));
  }
  std::vector<std::pair<Clock::time_point, Duration>> shown;  // arrival, time in the stream
  for (const auto& m : msgs) {
    if (m.type == 9 && coded(m.body.span()) && shown.size() < times.size()) {
      shown.emplace_back(m.arrival, times[shown.size()]);
    }
  }
  ASSERT_EQ(shown.size(), times.size());
  const auto lagOf = [](const std::pair<Clock::time_point, Duration>& p) {
    return std::chrono::duration_cast<Duration>(p.first.time_since_epoch()) - p.second;
  };
  const auto behindAt = [&](Clock::time_point t) -> std::optional<double> {
    for (const auto& p : shown) {
      if (p.first >= t) return inSeconds(lagOf(p) - lagOf(shown.front()));
    }
    return std::nullopt;
  };
  const auto said = pressed + left;
  const auto atSaid = behindAt(said + 250ms), before = behindAt(said - 1s);
  ASSERT_TRUE(atSaid && before);
  EXPECT_NEAR(*atSaid, 3, 0.5) << "the delay stands when the status said";
  EXPECT_LT(*before, 2.9) << "and not long before";

  // Each flash as a player shows it, and each click as it is heard.
  const auto arrived = dir / "arrived.flv";
  ASSERT_TRUE(testing::writeFlv(arrived, sink.tags(0)).ok());
  const auto luma = dir / "luma.txt";
  ASSERT_TRUE(testing::runFfmpeg(
      dir.path(), {"-copyts", "-i", arrived.string(), "-an", "-vf",
                   "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=" + luma.string(), "-f", "null", "-"}));
  std::vector<double> flashes;
  {
    std::istringstream in(testing::readFile(luma));
    std::string line;
    double at = 0;
    while (std::getline(in, line)) {
      if (const auto p = line.find("pts_time:"); p != std::string::npos) at = std::stod(line.substr(p + 9));
      if (const auto p = line.find("YAVG="); p != std::string::npos && std::stod(line.substr(p + 5)) > 200) {
        flashes.push_back(at);
      }
    }
  }
  const auto pcm = dir / "arrived.f32";
  ASSERT_TRUE(testing::runFfmpeg(
      dir.path(), {"-copyts", "-i", arrived.string(), "-vn", "-af", "pan=mono|c0=c0,aresample=async=1:first_pts=0",
                   "-ar", "48000", "-f", "f32le", pcm.string()}));
  const std::string raw = testing::readFile(pcm);
  std::vector<float> x(raw.size() / sizeof(float));
  std::memcpy(x.data(), raw.data(), x.size() * sizeof(float));
  std::vector<double> clicks;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) < 0.3F) continue;
    const double at = static_cast<double>(i) / kSampleRate;
    if (clicks.empty() || at - clicks.back() > 0.5) clicks.push_back(at);
  }
  ASSERT_GE(flashes.size(), 15u);
  double worst = 0;
  for (double f : flashes) {
    const auto near = std::min_element(clicks.begin(), clicks.end(),
                                       [&](double a, double b) { return std::abs(a - f) < std::abs(b - f); });
    ASSERT_NE(near, clicks.end());
    EXPECT_NEAR(*near, f, 0.030) << "the click of the flash at " << f << " s";
    worst = std::max(worst, std::abs(*near - f));
  }
  RecordProperty("worst_click_from_flash_ms", std::to_string(std::lround(worst * 1000)));
  RecordProperty("behind_when_said_ms", std::to_string(std::lround(*atSaid * 1000)));
  EXPECT_EQ(clicks.size(), flashes.size()) << "a click for every flash, and none besides";
}

}  // namespace
}  // namespace lagwell
