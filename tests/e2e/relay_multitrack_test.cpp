// Enhanced Broadcasting: two video tracks in one stream, each destination
// getting the picture it asked for.
#include <gtest/gtest.h>

#include "e2e/relay_harness.h"
#include "media/flv.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/multitrack.h"
#include "support/rtmp_sink.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Adds to the request from testing::routeTo the two fields these tests vary: the platform, and
// whether the destination asks for the portrait picture.
relay::OutputRequest platformRoute(const std::string& name, const std::string& url, const std::string& platform,
                                   bool vertical) {
  relay::OutputRequest r = testing::routeTo(name, url);
  r.platform = platform;
  r.vertical = vertical;
  return r;
}

// Returns the size of the first video stream as ffprobe prints it, such as "1080,1920". If ffprobe
// fails, the test is marked failed but the caller still gets the output and goes on.
std::string probeSize(const std::filesystem::path& file, const std::filesystem::path& dir) {
  testing::Child c({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                    "csv=p=0", file.string()},
                   dir);
  EXPECT_EQ(c.wait(30s), 0) << c.err();
  std::string out = c.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(RelayMultitrack, EachDestinationGetsItsPicture) {
  testing::TempDir dir;
  testing::RtmpSink sink;
  testing::LogCapture log;
  // Every publish gets the same three routes, all to one sink. The part after # reaches the sink
  // as the publish key, which is how the checks tell the destinations apart.
  testing::RelayHarness relay([&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
    return std::vector<relay::OutputRequest>{platformRoute("vertical", sink.url() + "#v", "tiktok", true),
                                             platformRoute("youtube", sink.url() + "#y", "youtube", false),
                                             platformRoute("twitch", sink.url() + "#t", "twitch", false)};
  });
  const auto& samples = testing::multitrackSamples();
  auto merged = testing::mergeMultitrack(testing::readFlvTags(samples.a), testing::readFlvTags(samples.b));
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs?clientConfigId=abc";
  o.tags = *merged;
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.wait(60s).ok());
  // The publisher being finished doesn't mean the relay is, so the checks wait for the relay's own
  // line on the end of the stream before they read the sink.
  ASSERT_TRUE(eventually([&] { return log.contains("main: OBS done after"); }, 30s));
  EXPECT_TRUE(log.contains("main: layout track 0 H.264 1920x1080, track 1 H.264 1080x1920; vertical: track 1"));
  EXPECT_TRUE(log.contains("main: Enhanced Broadcasting (several video tracks)"));
  EXPECT_TRUE(log.contains("main/vertical: vertical video is track 1"));

  // The destinations may connect in any order, so their publishes are found by key, not by index.
  std::map<std::string, size_t> byKey;
  for (size_t i = 0; i < sink.publishes().size(); ++i) byKey[sink.publishes()[i].key] = i;
  ASSERT_EQ(byKey.size(), 3u);

  const struct {
    const char* key;
    const char* size;
  } singles[] = {{"v", "1080,1920"}, {"y", "1920,1080"}};
  for (const auto& c : singles) {
    const size_t p = byKey.at(c.key);
    for (const auto& m : sink.messages(p)) {
      if (m.type == 9) {
        // The mask keeps the top bit, set in Enhanced RTMP headers, and the low four bits, the
        // codec, and drops the frame type. A legacy H.264 key frame 0x17 and an inter frame 0x27
        // both give 0x07; a first byte of 0x90 gives 0x80 and fails.
        ASSERT_EQ(m.body[0] & 0x8F, 0x07) << c.key << ": legacy H.264 only";
      }
    }
    const auto file = dir / (std::string(c.key) + ".flv");
    ASSERT_TRUE(testing::writeFlv(file, sink.tags(p)).ok());
    EXPECT_EQ(probeSize(file, dir.path()), c.size) << c.key;
  }
  // Equality with {0, 1} needs both tracks to arrive and rules out a third.
  std::set<int> twitchTracks;
  for (const auto& m : sink.messages(byKey.at("t"))) {
    if (m.type == 9) twitchTracks.insert(testing::multitrackTrack(m.body.span()));
  }
  EXPECT_EQ(twitchTracks, (std::set<int>{0, 1})) << "Twitch takes every track as sent";
}

TEST(RelayMultitrack, VerticalRouteWithoutAPortraitTrackSaysWhyAndWaits) {
  testing::RtmpSink sink;
  testing::RelayHarness relay([&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
    return std::vector<relay::OutputRequest>{platformRoute("vertical", sink.url() + "#v", "tiktok", true)};
  });
  testing::PublishOptions o;
  o.url = relay.url("main") + "#obs";
  o.tags = testing::readFlvTags(testing::sampleFlv());
  o.loops = 2;
  testing::FlvPublisher pub(o);
  pub.start();
  // The status list can still be empty at the first polls, so that is checked before st[0] is
  // read.
  ASSERT_TRUE(eventually(
      [&] {
        const auto st = relay.server->status();
        return !st.empty() && st[0].state == relay::SenderState::NotSetUp;
      },
      10s));
  const auto st = relay.server->status()[0];
  EXPECT_EQ(
      st.lastError,
      "OBS sends no vertical video: tick Enhanced Broadcasting's vertical canvas in OBS (seen: track 0 H.264 320x240)");
  // The sink is checked only after the stream has ended, so a late connection would show too.
  pub.stop();
  ASSERT_TRUE(pub.wait(30s).ok());
  EXPECT_TRUE(sink.connections().empty()) << "it never connects";
}

}  // namespace
}  // namespace lagwell
