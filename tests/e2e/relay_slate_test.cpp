// The delay screen as viewers get it: a real page drawn by Chromium, the
// clip made with the built tools, played at a destination while the delay
// builds.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <thread>

#include "app/embedded.h"
#include "e2e/page_server.h"
#include "e2e/relay_harness.h"
#include "media/flv.h"
#include "slate/slate.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/multitrack.h"
#include "support/probe.h"
#include "support/rtmp_sink.h"
#include "tools/screenshot.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A 1080p30 H.264 stream with AAC, made once.
const std::filesystem::path& fullHD() {
  // Both statics are set up on the first call, directory first because the file is made inside it.
  // They last until the program ends, so later callers get the same path without another encode.
  static testing::TempDir dir;
  static const std::filesystem::path file = [] {
    auto out = dir / "1080p30.flv";
    std::string err;
    // Four seconds at 30 frames a second make 120 frames, with a key frame at least every 30.
    const int rc = testing::runProgram({"ffmpeg",    "-nostdin",  "-loglevel", "error",
                                        "-f",        "lavfi",     "-i",        "testsrc2=size=1920x1080:rate=30",
                                        "-f",        "lavfi",     "-i",        "sine=frequency=440:sample_rate=48000",
                                        "-t",        "4",         "-c:v",      "libx264",
                                        "-preset",   "ultrafast", "-g",        "30",
                                        "-pix_fmt",  "yuv420p",   "-c:a",      "aac",
                                        "-b:a",      "96k",       "-f",        "flv",
                                        out.string()},
                                       dir.path(), 120s, &err);
    // A fatal assertion can't be used in a function that returns a value. The failure is recorded
    // and the path is returned anyway.
    if (rc != 0) ADD_FAILURE() << "ffmpeg could not make the 1080p sample: " << err;
    return out;
  }();
  return file;
}

bool isKey(const testing::SinkMessage& m) {
  return m.type == 9 && relay::classifyVideo(m.body.span()) == relay::Kind::Key;
}
bool isHeader(const testing::SinkMessage& m) { return m.type == 9 && relay::isSequenceStart(m.body.span()); }

class RelaySlate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::builtTool("ffmpeg").empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
    if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    if (::access(platform::headlessBrowsers().front().c_str(), X_OK) != 0) GTEST_SKIP() << "needs Debian's chromium";
    relay::setTools({{"ffmpeg", testing::builtTool("ffmpeg")}, {"ffprobe", testing::builtTool("ffprobe")}});
    maker.dir = cache / "slates";
    maker.design = [] { return std::string(app::webFile("slate.html")->sha256); };
    maker.render = [this](int w, int h, const std::filesystem::path& png, const Context& ctx) {
      return relay::takeScreenshot(page.url(), w, h, png, maker.dir / "browser", ctx);
    };
  }
  void TearDown() override { relay::setTools({}); }

  // Members are destroyed in reverse order: the maker goes first, then the page server, and the
  // directory they work with last.
  testing::TempDir cache;
  testing::PageServer page;
  relay::SlateMaker maker;
};

TEST_F(RelaySlate, AnimatedDelayScreenWhileTheDelayBuildsThenTheStreamWhereViewersLeft) {
  testing::LogCapture log;
  testing::RtmpSink sink;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{testing::routeTo("live", sink.url("live") + "#dest-key")};
      },
      5s, &maker);
  auto stream = [&](int n) {
    testing::PublishOptions o;
    o.url = relay.url("main") + "#obs-key-" + std::to_string(n);
    o.tags = testing::readFlvTags(fullHD());
    o.loops = 0;
    return std::make_unique<testing::FlvPublisher>(o);
  };

  auto pub = stream(1);
  const auto started = std::chrono::steady_clock::now();
  pub->start();
  ASSERT_TRUE(pub->waitPublished(10s));
  ASSERT_TRUE(eventually([&] { return log.contains("main: track 0: delay screen ready (60 frames)"); }, 240s))
      << "no clip in time";
  RecordProperty(
      "first_key_to_ready_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  EXPECT_EQ(maker.renders, 1);
  EXPECT_EQ(maker.encodes, 1);

  ASSERT_TRUE(relay.ctrl.turnOn());
  ASSERT_TRUE(
      eventually([&] { return log.contains("main/live: delay screen over, viewers see the stream again"); }, 30s));
  pub->stop();
  ASSERT_TRUE(sink.waitForEnd(0, 30s));
  const auto msgs = sink.messages(0);

  // Timestamps never go back.
  Duration lastVideo{}, lastAudio{};
  for (const auto& m : msgs) {
    if (m.type == 18) continue;
    Duration& last = m.type == 9 ? lastVideo : lastAudio;
    EXPECT_GE(m.timestamp, last) << "type " << int(m.type);
    last = m.timestamp;
  }

  // The clip: its own sequence header, then its frames in a loop; then the
  // stream resumes at the picture after the last one viewers saw, encoded
  // again from a header of its own up to the stream's next key frame, which
  // follows the stream's header again.
  const SharedBytes streamHeader = [&] {
    for (const auto& m : msgs) {
      if (isHeader(m)) return m.body;
    }
    return SharedBytes();
  }();
  size_t clipStart = 0, clipEnd = 0;
  for (size_t i = 1; i < msgs.size(); ++i) {
    if (!isHeader(msgs[i])) continue;
    if (clipStart == 0 && !(msgs[i].body == streamHeader))
      clipStart = i;
    else if (clipStart != 0 && !(msgs[i].body == msgs[clipStart].body)) {
      clipEnd = i;
      break;
    }
  }
  ASSERT_GT(clipStart, 0u) << "no clip header went out";
  ASSERT_GT(clipEnd, clipStart);
  std::vector<SharedBytes> frames;
  for (size_t i = clipStart + 1; i < clipEnd; ++i) {
    if (msgs[i].type == 9) frames.push_back(msgs[i].body);
  }
  // About five seconds of clip at 30 frames a second.
  EXPECT_GT(frames.size(), 120u);
  EXPECT_LT(frames.size(), 200u);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_FALSE(frames[i] == frames[i - 1]) << "frame " << i << " repeats the one before: the screen stands still";
    if (i >= 60) {
      EXPECT_TRUE(frames[i] == frames[i - 60]) << "the clip loops every 60 frames";
    }
  }
  EXPECT_EQ(relay::classifyVideo(frames.front().span()), relay::Kind::Key);
  EXPECT_FALSE(msgs[clipEnd].body == streamHeader) << "the stream resumed at a key frame, not where viewers left";
  // The first video message after each header is a key frame.
  size_t own = clipEnd + 1;
  while (own < msgs.size() && !(isHeader(msgs[own]) && msgs[own].body == streamHeader)) ++own;
  ASSERT_LT(own, msgs.size()) << "the stream's header never came back";
  for (size_t header : {clipEnd, own}) {
    size_t after = header + 1;
    while (after < msgs.size() && msgs[after].type != 9) ++after;
    ASSERT_LT(after, msgs.size());
    EXPECT_TRUE(isKey(msgs[after])) << "after the header at " << header;
  }

  // What arrived decodes as one stream, clip and all.
  const auto recording = cache / "arrived.flv";
  ASSERT_TRUE(testing::writeFlv(recording, sink.tags(0)).ok());
  const auto p = testing::probe(recording);
  EXPECT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.videoCodec, "h264");

  // A second stream of the same format takes the clip from the cache.
  auto second = stream(2);
  second->start();
  ASSERT_TRUE(second->waitPublished(10s));
  ASSERT_TRUE(eventually(
      [&] {
        int ready = 0;
        for (const auto& l : log.lines()) ready += l == "main: track 0: delay screen ready (60 frames)";
        return ready == 2;
      },
      120s));
  EXPECT_EQ(maker.renders, 1) << "no browser run";
  EXPECT_EQ(maker.encodes, 1) << "no encode";
  second->stop();
}

// Sixteen blocks across the picture spell its number in binary, so a
// picture is known again after any encoding.
constexpr int kBits = 16;
constexpr int kWidth = 320, kHeight = 240;

// Turned on mid-interval with OBS's default 8 s between key frames and
// B-frames: viewers go on at the picture after the last one they saw, every
// picture once and in order, the rest of the interval encoded again.
// Reads each picture that arrived back as its number, the delay screen's as
// none: every picture of the stream once, in order.
void expectEveryPictureOnce(const testing::RtmpSink& sink) {
  testing::TempDir dir;
  std::string err;
  // The pictures as a player shows them, each read back as its number;
  // the delay screen's read as none.
  const auto arrived = dir / "arrived.flv";
  ASSERT_TRUE(testing::writeFlv(arrived, sink.tags(0)).ok());
  const auto raw = dir / "arrived.gray";
  ASSERT_EQ(testing::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", arrived.string(), "-vf",
                                 fmt::format("scale={}:{}", kWidth, kHeight), "-fps_mode", "passthrough", "-f",
                                 "rawvideo", "-pix_fmt", "gray", raw.string()},
                                dir.path(), 120s, &err),
            0)
      << err;
  const std::string pixels = testing::readFile(raw);
  const size_t frame = size_t{kWidth} * kHeight;
  std::vector<int> numbers;
  for (size_t at = 0; at + frame <= pixels.size(); at += frame) {
    int n = 0;
    bool counted = true;
    for (int b = 0; b < kBits && counted; ++b) {
      const auto v = static_cast<uint8_t>(pixels[at + size_t{kHeight / 2} * kWidth + b * (kWidth / kBits) + 10]);
      counted = v < 60 || v > 190;
      if (v > 190) n |= 1 << b;
    }
    if (counted) numbers.push_back(n);
  }
  ASSERT_GT(numbers.size(), 600u);
  EXPECT_EQ(numbers.front(), 0);
  for (size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "after picture " << numbers[i - 1];
  }
  EXPECT_EQ(numbers.back(), 24 * 30 - 1) << "every picture to the end";
}

TEST_F(RelaySlate, TheStreamResumesAtThePictureAfterTheLastOneSeen) {
  testing::LogCapture log;
  const auto source = cache / "counted.flv";
  std::string err;
  const int rc = testing::runProgram(
      {"ffmpeg",
       "-nostdin",
       "-loglevel",
       "error",
       "-f",
       "lavfi",
       "-i",
       fmt::format("color=black:size={}x{}:rate=30,format=gray,geq=lum='if(mod(floor(N/pow(2,floor(X/{}))),2),235,16)'",
                   kWidth, kHeight, kWidth / kBits),
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=440:sample_rate=48000",
       "-t",
       "24",
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-g",
       "240",
       "-bf",
       "2",
       "-pix_fmt",
       "yuv420p",
       "-c:a",
       "aac",
       "-b:a",
       "128k",
       "-f",
       "flv",
       source.string()},
      cache.path(), 120s, &err);
  ASSERT_EQ(rc, 0) << "ffmpeg could not make the counted stream: " << err;

  // Two platforms resume through one splice.
  testing::RtmpSink sink, other;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{testing::routeTo("live", sink.url("live") + "#dest-key"),
                                                 testing::routeTo("other", other.url("live") + "#dest-key")};
      },
      5s, &maker);
  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs-key";
  o.tags = testing::readFlvTags(source);
  o.loops = 1;
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));
  ASSERT_TRUE(eventually([&] { return log.contains("main: track 0: delay screen ready"); }, 120s)) << "no clip in time";
  // Well into the first interval, so most of it is still to come.
  ASSERT_TRUE(eventually([&] { return sink.messages(0).size() > 5 * 30 * 2; }, 20s));
  ASSERT_TRUE(relay.ctrl.turnOn());
  ASSERT_TRUE(pub.wait(60s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 30s));
  ASSERT_TRUE(other.waitForEnd(0, 30s));
  EXPECT_FALSE(log.contains("video splice:")) << "the splice gave way";
  for (testing::RtmpSink* s : {&sink, &other}) {
    SCOPED_TRACE(s == &sink ? "live" : "other");
    expectEveryPictureOnce(*s);
  }
}

// The page comes out the same through the browser's DevTools pipe as through
// its own screenshot switch, in both orientations.
TEST_F(RelaySlate, ThePagesPictureIsTheSameEitherWay) {
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{1080, 1920}}) {
    std::string pixels[2];
    int i = 0;
    for (auto* way : {relay::screenshotThroughFlagForTest, relay::screenshotThroughPipeForTest}) {
      const auto png = cache / fmt::format("{}x{}-{}.png", w, h, i);
      const Status st = way(page.url(), w, h, png, maker.dir / "browser", Context(), platform::headlessBrowsers());
      ASSERT_TRUE(st.ok()) << st.error().message();
      const auto raw = cache / fmt::format("{}x{}-{}.rgb", w, h, i);
      std::string err;
      ASSERT_EQ(testing::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", png.string(), "-f", "rawvideo",
                                     "-pix_fmt", "rgb24", raw.string()},
                                    cache.path(), 60s, &err),
                0)
          << err;
      pixels[i++] = testing::readFile(raw);
    }
    EXPECT_EQ(pixels[0].size(), static_cast<size_t>(w) * h * 3) << w << "x" << h;
    EXPECT_TRUE(pixels[0] == pixels[1]) << w << "x" << h << ": the two pictures differ";
  }
}

// A page that doesn't load is an error, not a picture of the browser's
// error page under the spinner.
TEST_F(RelaySlate, APageThatDoesNotLoadIsNoPicture) {
  const auto png = cache / "gone.png";
  const std::string url = fmt::format("http://127.0.0.1:{}/view/slate", testing::freePort());
  const Status st = relay::takeScreenshot(url, 640, 360, png, maker.dir / "browser");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), url + ": net::ERR_CONNECTION_REFUSED");
  EXPECT_FALSE(std::filesystem::exists(png));
}

}  // namespace
}  // namespace lagwell
