// The start of a stream: a main-picture destination decides its track half a
// second into the stream, and what OBS sent meanwhile must still reach it,
// live or delayed, with OBS's own 8 s key-frame interval as with 2 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "e2e/relay_harness.h"
#include "support/flv_publisher.h"
#include "support/rtmp_peers.h"
#include "support/rtmp_sink.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// 30 fps with AAC, as OBS sends; the noise makes every frame differ, so a
// lost or repeated frame shows in the comparison.
const std::vector<testing::FlvTag>& obsLikeStream(int keyInterval) {
  static std::map<int, std::vector<testing::FlvTag>> made;
  static testing::TempDir dir;
  auto& tags = made[keyInterval];
  if (tags.empty()) {
    const auto file = dir / ("obs-" + std::to_string(keyInterval) + ".flv");
    std::string err;
    const int rc = testing::runProgram(
        {"ffmpeg",     "-nostdin",  "-loglevel", "error",
         "-f",         "lavfi",     "-i",        "testsrc2=size=320x240:rate=30,noise=alls=20:allf=t",
         "-f",         "lavfi",     "-i",        "sine=frequency=440:sample_rate=48000",
         "-t",         "10",        "-c:v",      "libx264",
         "-preset",    "ultrafast", "-g",        std::to_string(keyInterval),
         "-pix_fmt",   "yuv420p",   "-c:a",      "aac",
         "-b:a",       "128k",      "-f",        "flv",
         file.string()},
        dir.path(), 60s, &err);
    EXPECT_EQ(rc, 0) << err;
    tags = testing::readFlvTags(file);
  }
  return tags;
}

struct StartCase {
  const char* name;
  int keyInterval;  // frames
  Duration delay;   // zero: live
  bool advised;     // the streamer is told to send key frames more often
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class RelayStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(RelayStart, EveryFrameReachesAMainPictureDestination) {
  const StartCase& c = GetParam();
  const auto& sent = obsLikeStream(c.keyInterval);
  testing::RtmpSink sink;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        relay::OutputRequest r = testing::routeTo("main", sink.url("live") + "#dest-key");
        r.horizontal = true;
        return std::vector<relay::OutputRequest>{r};
      },
      c.delay == Duration::zero() ? 30s : c.delay);
  if (c.delay != Duration::zero()) relay.ctrl.arm();

  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs-key";
  o.tags = sent;
  testing::LogCapture log;
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));
  ASSERT_TRUE(pub.wait(40s).ok());
  ASSERT_TRUE(sink.waitForPublishes(1, 20s));
  ASSERT_TRUE(sink.waitForEnd(0, 30s));

  std::vector<const testing::FlvTag*> want;
  for (const auto& t : sent) {
    if (t.type == 8 || t.type == 9) want.push_back(&t);
  }
  std::vector<testing::SinkMessage> got;
  for (const auto& m : sink.messages(0)) {
    if (m.type == 8 || m.type == 9) got.push_back(m);
  }
  ASSERT_EQ(got.size(), want.size()) << "frames lost or added";
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].type, want[i]->type) << "message " << i;
    ASSERT_TRUE(std::ranges::equal(got[i].body.span(), want[i]->body)) << "message " << i << " differs";
  }
  EXPECT_EQ(log.contains("main: OBS sends a key frame every 8.0 s: set Keyframe Interval to 2 s in OBS "
                         "(Settings > Output > Advanced)"),
            c.advised);
}

INSTANTIATE_TEST_SUITE_P(Streams, RelayStart,
                         ::testing::Values(StartCase{"Live8sKeyInterval", 240, Duration::zero(), true},
                                           StartCase{"Live2sKeyInterval", 60, Duration::zero(), false},
                                           StartCase{"Delayed8sKeyInterval", 240, std::chrono::seconds(5), true}),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lagwell
