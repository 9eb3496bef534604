// A dump as viewers get it: a stream whose every frame differs, relayed with
// the delay to nginx-rtmp, to timing sinks and to recordings with and without
// the delay; what arrived in the dumped seconds must reach none of the delayed
// outputs, and the delay must stay what it was.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <sstream>

#include "e2e/relay_harness.h"
#include "media/flv.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "support/rtmp_sink.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

constexpr auto kDelay = 6s;
constexpr auto kDump = 3s;

// What ffprobe calls a video packet's data: the FLV body after its 5-byte
// AVC header, hashed the way ffprobe hashes it.
std::string packetHash(std::span<const uint8_t> body) {
  if (body.size() < 5) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data() + 5, body.size() - 5, md, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

bool isPicture(std::span<const uint8_t> body) { return body.size() > 5 && body[1] == 1; }

// The video packet hashes of a media file, in file order.
std::vector<std::string> fileHashes(const fs::path& file) {
  std::string out, err;
  EXPECT_EQ(testing::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_data_hash", "MD5",
                                 "-show_entries", "packet=data_hash", "-of", "csv=p=0", file.string()},
                                file.parent_path(), 60s, &err, &out),
            0)
      << err;
  std::vector<std::string> hashes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MD5:", 0) == 0) hashes.push_back(line.substr(4));
  }
  return hashes;
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

class RelayDump : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("nginx")) GTEST_SKIP() << "needs nginx with the RTMP module";
    if (testing::builtTool("ffmpeg").empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
    relay::setTools({{"ffmpeg", testing::builtTool("ffmpeg")}, {"ffprobe", testing::builtTool("ffprobe")}});
  }
  void TearDown() override { relay::setTools({}); }

  // 24 s of ffmpeg's second test picture, whose frame counter makes every
  // frame differ.
  static fs::path uniqueFrames(const testing::TempDir& dir) {
    const fs::path out = dir / "counter.flv";
    std::string err;
    EXPECT_EQ(testing::runProgram({"ffmpeg",    "-nostdin",  "-loglevel", "error",
                                   "-f",        "lavfi",     "-i",        "testsrc2=size=320x240:rate=25",
                                   "-f",        "lavfi",     "-i",        "sine=frequency=440:sample_rate=44100",
                                   "-t",        "24",        "-c:v",      "libx264",
                                   "-preset",   "ultrafast", "-g",        "25",
                                   "-pix_fmt",  "yuv420p",   "-c:a",      "aac",
                                   "-b:a",      "64k",       "-f",        "flv",
                                   out.string()},
                                  dir.path(), 60s, &err),
              0)
        << err;
    return out;
  }
};

TEST_F(RelayDump, DelayedOutputsNeverSeeTheDumpedSeconds) {
  testing::TempDir dir;
  testing::NginxRtmp nginx(dir / "nginx");
  testing::RtmpSink viewers;  // arrival times of what viewers get
  testing::RtmpSink flaky;    // down from just before the dump to after it
  const auto record = [&](const std::string& name, bool withDelay) {
    relay::OutputRequest r;
    r.name = name;
    r.platform = "record";
    r.record = relay::Recording{.dir = (dir / name).string(), .includeDelay = withDelay, .mp4 = false};
    return r;
  };
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{
            testing::routeTo("nginx", fmt::format("rtmp://127.0.0.1:{}/live#show", nginx.port)),
            testing::routeTo("viewers", viewers.url("live") + "#k1"),
            testing::routeTo("flaky", flaky.url("live") + "#k2"),
            record("delayed", true),
            record("live", false),
        };
      },
      kDelay);
  testing::LogCapture log;
  relay.ctrl.arm();

  const auto tags = testing::readFlvTags(uniqueFrames(dir));
  // Every picture's hash, with the time the publisher sends it.
  std::map<std::string, uint32_t> sentAt;  // hash -> timestamp in ms
  size_t pictures = 0;
  for (const auto& t : tags) {
    if (t.type != 9 || !isPicture(t.body)) continue;
    sentAt[packetHash(t.body)] = t.timestamp;
    ++pictures;
  }
  ASSERT_EQ(sentAt.size(), pictures) << "the fixture's frames must all differ";

  testing::PublishOptions o;
  o.url = relay.url("cam") + "#obs-key";
  o.tags = tags;
  testing::FlvPublisher pub(o);
  const auto start = Clock::now();
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));

  // 12 s into the stream: the flaky platform goes, the dump is pressed, the
  // platform comes back once the dumped stretch is due for viewers.
  ASSERT_TRUE(eventually([&] { return pub.counts().video >= 11 * 25; }, 30s));
  flaky.close();
  ASSERT_TRUE(eventually([&] { return pub.counts().video >= 12 * 25; }, 30s));
  const auto pressed = Clock::now();
  ASSERT_EQ(relay.server->dump(kDump), relay::DumpResult::Dumped);
  EXPECT_GT(relay.ctrl.snapshot().dump, Duration::zero());
  ASSERT_TRUE(eventually([&] { return Clock::now() > pressed + 4s; }, 10s));
  ASSERT_TRUE(flaky.restart().ok());

  ASSERT_TRUE(pub.wait(60s).ok());
  ASSERT_TRUE(eventually([&] { return relay.server->status().empty(); }, 30s));
  EXPECT_TRUE(log.contains("delay: dumped 3s (")) << "the press is logged with what it cut";

  // A picture the publisher sent this long after its start.
  const auto sent = [&](uint32_t ts) { return start + std::chrono::milliseconds(ts); };
  const auto dumped = [&](uint32_t ts) { return sent(ts) > pressed - kDump + 300ms && sent(ts) < pressed - 300ms; };
  // Kept: well before the stretch, or after the key frame that follows it.
  const auto kept = [&](uint32_t ts) { return sent(ts) < pressed - kDump - 300ms || sent(ts) > pressed + 1300ms; };
  const auto check = [&](const std::string& what, const std::vector<std::string>& got, bool delayed) {
    const std::set<std::string> have(got.begin(), got.end());
    size_t inStretch = 0, missing = 0, lost = 0;
    for (const auto& [hash, ts] : sentAt) {
      if (dumped(ts)) {
        ++inStretch;
        if (have.count(hash) == 0) ++missing;
      } else if (kept(ts) && sent(ts) < start + 23s && have.count(hash) == 0) {
        ++lost;
      }
    }
    ASSERT_GT(inStretch, 50u) << what;
    if (delayed) {
      EXPECT_EQ(missing, inStretch) << what << ": a dumped picture reached it";
    } else {
      EXPECT_EQ(missing, 0u) << what << ": an output without the delay keeps everything";
    }
    // The flaky platform misses what it was down for; every other output misses nothing else.
    if (what != "flaky") {
      EXPECT_EQ(lost, 0u) << what;
    }
  };

  const auto timing = viewers.messages(0);
  std::vector<std::string> viewerHashes;
  for (const auto& m : timing) {
    if (m.type == 9 && isPicture(m.body.span())) viewerHashes.push_back(packetHash(m.body.span()));
  }
  check("viewers", viewerHashes, true);
  std::vector<std::string> flakyHashes;
  for (const auto& m : flaky.messages()) {
    if (m.type == 9 && isPicture(m.body.span())) flakyHashes.push_back(packetHash(m.body.span()));
  }
  check("flaky", flakyHashes, true);
  ASSERT_GE(flaky.publishes().size(), 2u) << "it came back after the dump";
  check("nginx", fileHashes(nginx.recordDir / "show.flv"), true);
  const auto delayedFiles = filesIn(dir / "delayed");
  const auto liveFiles = filesIn(dir / "live");
  ASSERT_EQ(delayedFiles.size(), 1u);
  ASSERT_EQ(liveFiles.size(), 1u);
  check("delayed recording", fileHashes(delayedFiles[0]), true);
  check("live recording", fileHashes(liveFiles[0]), false);

  // Viewers: timestamps never go back, the delay screen fills the gap (a
  // picture at least every 500 ms, with sound), and afterwards every picture
  // is still held back by the delay.
  Duration lastVideo{}, lastAudio{};
  Clock::time_point lastPicture{};
  Duration widest{};
  for (const auto& m : timing) {
    if (m.type == 18) continue;
    Duration& last = m.type == 9 ? lastVideo : lastAudio;
    EXPECT_GE(m.timestamp, last) << "type " << int(m.type);
    last = m.timestamp;
    if (m.type == 9 && m.arrival > start + kDelay + 2s && m.arrival < pressed + kDelay + 3s) {
      if (lastPicture != Clock::time_point{}) widest = std::max<Duration>(widest, m.arrival - lastPicture);
      lastPicture = m.arrival;
    }
  }
  EXPECT_LT(widest, 700ms) << "viewers saw no picture for that long";
  EXPECT_TRUE(log.contains("cam/viewers: delay screen frozen for viewers"));
  EXPECT_TRUE(log.contains("cam/viewers: delay screen over, viewers see the stream again"));
  // How long each picture was held, measured from the publisher's schedule:
  // its start is taken before it connected, so a slow connect under load
  // makes every figure larger alike. The dump must not change the figure.
  std::vector<Duration> before, after;
  for (const auto& m : timing) {
    if (m.type != 9 || !isPicture(m.body.span())) continue;
    const auto it = sentAt.find(packetHash(m.body.span()));
    if (it == sentAt.end()) continue;
    const Duration held = std::chrono::duration_cast<Duration>(m.arrival - sent(it->second));
    EXPECT_GE(held, kDelay) << "a picture left early";
    if (sent(it->second) < pressed - kDump - 300ms && sent(it->second) > start + 2s) before.push_back(held);
    if (sent(it->second) > pressed + 2s) after.push_back(held);
  }
  ASSERT_GT(before.size(), 100u);
  ASSERT_GT(after.size(), 100u);
  const auto median = [](std::vector<Duration> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  EXPECT_LT(median(before), kDelay + 1s) << "held far beyond the delay";
  const Duration moved = median(after) - median(before);
  EXPECT_LT(std::chrono::abs(moved), 100ms) << "the dump changed how far behind viewers are";
}

}  // namespace
}  // namespace lagwell
