// The relay end to end: ffmpeg publishes as OBS would, nginx-rtmp takes the
// stream as a platform, ffprobe judges what arrived.
#include <gtest/gtest.h>

#include "e2e/relay_harness.h"
#include "support/child.h"
#include "support/rtmp_peers.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readFlvTags;

std::vector<testing::FlvTag> media(const std::vector<testing::FlvTag>& tags) {
  std::vector<testing::FlvTag> out;
  for (const auto& t : tags) {
    if (t.type == 8 || t.type == 9) out.push_back(t);
  }
  // A recorder may repeat a sequence header; one of each in a row counts.
  std::vector<testing::FlvTag> uniq;
  for (const auto& t : out) {
    if (!uniq.empty() && uniq.back().type == t.type && uniq.back().body == t.body && t.body.size() > 1 &&
        t.body[1] == 0)
      continue;
    uniq.push_back(t);
  }
  return uniq;
}

TEST(Relay, TwoDestinationsGetEveryBodyInOrder) {
  testing::TempDir dir;
  testing::NginxRtmp nginx(dir / "nginx");
  const std::string base = "rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live#";
  testing::RelayHarness relay(
      [&](const std::string& input, const std::string& key) -> Result<std::vector<relay::OutputRequest>> {
        EXPECT_EQ(input, "main");
        EXPECT_EQ(key, "obs-key");
        return std::vector<relay::OutputRequest>{testing::routeTo("a", base + "first"),
                                                 testing::routeTo("b", base + "second")};
      });

  testing::LogCapture log;
  const int rc =
      testing::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", testing::sampleFlv().string(), "-c",
                           "copy", "-f", "flv", relay.url("main/obs-key")},
                          dir.path(), 60s);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(eventually([&] { return log.contains("main: OBS done after"); }, 20s));
  EXPECT_TRUE(relay.server->status().empty());

  const auto sent = media(readFlvTags(testing::sampleFlv()));
  for (const char* key : {"first", "second"}) {
    const auto file = nginx.recordDir / (std::string(key) + ".flv");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }, 10s)) << key;
    const auto got = media(readFlvTags(file));
    ASSERT_EQ(got.size(), sent.size()) << key;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].type, sent[i].type) << key << " " << i;
      ASSERT_EQ(got[i].body, sent[i].body) << key << " " << i;
    }
    std::string err;
    EXPECT_EQ(testing::runProgram({"ffprobe", "-v", "error", file.string()}, dir.path(), 30s, &err), 0) << err;
  }
  EXPECT_TRUE(log.contains("main/a: stream ended on the platform"));
  EXPECT_TRUE(log.contains("main/b: stream ended on the platform"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("obs-key"), std::string::npos) << line;
}

}  // namespace
}  // namespace lagwell
