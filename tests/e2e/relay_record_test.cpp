// Recording destinations with real peers: a publisher sending FLV fixtures,
// the built ffmpeg writing the file, Debian's ffprobe judging it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/relay_harness.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/multitrack.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace fs = std::filesystem;

// Lists the .mp4 and .mkv files in a directory, sorted by name because directory order is
// unspecified. Tests poll it before the directory need exist, so errors go to ec instead of being
// thrown, and a missing directory counts as empty.
std::vector<fs::path> recordings(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto ext = it->path().extension();
    if (ext == ".mp4" || ext == ".mkv") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Child processes of this test program with the given program name.
std::vector<pid_t> children(const std::string& comm) {
  std::vector<pid_t> out;
  // Linux lists children under the thread that started them, so each thread of this process is
  // asked, not only the one running the test.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) {
      std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      // A process that is gone by now leaves name empty and so doesn't match. The kernel cuts comm
      // to 15 characters, so a longer program name would never match.
      std::getline(c, name);
      if (name == comm) out.push_back(pid);
    }
  }
  return out;
}

// A video fixture the built ffmpeg encodes (HEVC with libx265, AV1 with
// libsvtav1) into Enhanced RTMP FLV, from pictures Debian's ffmpeg draws.
fs::path encodedFixture(const testing::TempDir& dir, const std::string& encoder, int frames) {
  const fs::path pics = dir / "pics";
  fs::create_directories(pics);
  std::string err;
  EXPECT_EQ(testing::runProgram(
                {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                 "-frames:v", std::to_string(frames), (pics / "%03d.png").string()},
                dir.path(), 60s, &err),
            0)
      << err;
  const fs::path out = dir / (encoder + ".flv");
  std::vector<std::string> args = {
      testing::builtTool("ffmpeg"), "-nostdin", "-loglevel", "error", "-framerate", "25",   "-i",
      (pics / "%03d.png").string(), "-pix_fmt", "yuv420p",   "-g",    "25",         "-c:v", encoder};
  if (encoder == "libx265") args.insert(args.end(), {"-preset", "ultrafast", "-x265-params", "log-level=none"});
  if (encoder == "libsvtav1") args.insert(args.end(), {"-preset", "12"});
  args.insert(args.end(), {"-f", "flv", out.string()});
  EXPECT_EQ(testing::runProgram(args, dir.path(), 120s, &err), 0) << err;
  return out;
}

// Points the relay at the built tools for the length of a test and holds the steps the tests
// share: recordRoute describes the destination, publish starts the stream, and drained waits until
// the relay is done, after which the files are probed.
class RelayRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::builtTool("ffmpeg").empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
    relay::setTools({{"ffmpeg", testing::builtTool("ffmpeg")}, {"ffprobe", testing::builtTool("ffprobe")}});
  }
  void TearDown() override { relay::setTools({}); }

  // A recording has no URL: the Recording says where it goes. With mp4 false the file is Matroska,
  // and includeDelay chooses between following the delayed stream and recording live.
  static relay::OutputRequest recordRoute(const std::string& name, const fs::path& dir, bool mp4,
                                          bool includeDelay = false) {
    relay::OutputRequest r;
    r.name = name;
    r.platform = "record";
    r.record = relay::Recording{.dir = dir.string(), .includeDelay = includeDelay, .mp4 = mp4};
    return r;
  }

  // Returns once the stream is published, or after 10 s with the test marked failed but still
  // running. The caller holds the publisher and must wait for it or stop it; loops of 0 is for
  // streams that run until stop().
  std::unique_ptr<testing::FlvPublisher> publish(testing::RelayHarness& relay, std::vector<testing::FlvTag> tags,
                                                 int loops = 1) {
    testing::PublishOptions o;
    o.url = relay.url("cam") + "#obs-key";
    o.tags = std::move(tags);
    o.loops = loops;
    auto pub = std::make_unique<testing::FlvPublisher>(o);
    pub->start();
    EXPECT_TRUE(pub->waitPublished(10s));
    return pub;
  }

  // An empty status means the relay has no sender left, so the recording is finished. Probing
  // straight after the publisher ends could catch a file still being written.
  static bool drained(testing::RelayHarness& relay) {
    return eventually([&] { return relay.server->status().empty(); }, 20s);
  }

  // Fixtures and recordings live here. Each test's relay is a local of the test body, so it is
  // gone before this directory is.
  testing::TempDir out;
};

TEST_F(RelayRecord, H264AndAacToMp4AndMatroska) {
  const auto sample = testing::readFlvTags(testing::sampleFlv());
  long sentFrames = 0;
  // In a legacy H.264 tag the second byte is 1 for coded pictures, 0 for the sequence header and 2
  // for the end of sequence, so only pictures are counted. The size check keeps the read within
  // the body.
  for (const auto& t : sample) sentFrames += t.type == 9 && t.body.size() > 1 && t.body[1] == 1;
  const testing::Probe source = testing::probe(testing::sampleFlv());
  ASSERT_TRUE(source.ok) << source.error;

  for (const bool mp4 : {true, false}) {
    SCOPED_TRACE(mp4 ? "mp4" : "mkv");
    const fs::path dir = out / (mp4 ? "mp4" : "mkv");
    testing::RelayHarness relay(
        [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
          return std::vector<relay::OutputRequest>{recordRoute("cam/rec:1", dir, mp4)};
        });
    auto pub = publish(relay, sample);
    ASSERT_TRUE(pub->wait(30s).ok());
    ASSERT_TRUE(drained(relay));
    const auto files = recordings(dir);
    ASSERT_EQ(files.size(), 1u);
    // The route's name, cam/rec:1, holds two characters that don't suit file names; both come out
    // as spaces, and the dot shows that the extension follows directly.
    EXPECT_NE(files[0].filename().string().find(" cam rec 1."), std::string::npos) << files[0];
    const testing::Probe p = testing::probe(files[0]);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.videoCodec, "h264");
    EXPECT_EQ(p.audioCodec, "aac");
    EXPECT_EQ(p.videoFrames, sentFrames) << "every frame";
    EXPECT_NEAR(p.duration, source.duration, 0.041) << "as long as what was sent, within a frame";
  }
}

TEST_F(RelayRecord, HevcAndAv1InEnhancedRtmpToMp4) {
  struct Case {
    std::string encoder, codec, tag;
  };
  for (const Case& c : {Case{"libx265", "hevc", "hvc1"}, Case{"libsvtav1", "av1", "av01"}}) {
    SCOPED_TRACE(c.encoder);
    const fs::path fixture = encodedFixture(out, c.encoder, 50);
    const auto tags = testing::readFlvTags(fixture);
    ASSERT_FALSE(tags.empty());
    // ffmpeg's FLV muxer writes a metadata tag first, so tags[1] is the video header. Enhanced
    // RTMP sets the top bit of its first byte; in a legacy byte such as 0x17 it is clear.
    ASSERT_EQ(tags[1].body[0] & 0x80, 0x80) << "an Enhanced RTMP video header";
    const fs::path dir = out / c.codec;
    testing::RelayHarness relay(
        [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
          return std::vector<relay::OutputRequest>{recordRoute("rec", dir, true)};
        });
    auto pub = publish(relay, tags);
    ASSERT_TRUE(pub->wait(30s).ok());
    ASSERT_TRUE(drained(relay));
    const auto files = recordings(dir);
    ASSERT_EQ(files.size(), 1u);
    const testing::Probe p = testing::probe(files[0]);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.videoCodec, c.codec);
    // MP4 has two sample entries for HEVC, hvc1 and hev1, and the codec name is the same for both,
    // so the tag is checked on its own.
    EXPECT_EQ(p.videoTag, c.tag);
    EXPECT_EQ(p.videoFrames, 50);
  }
}

TEST_F(RelayRecord, FfmpegKilledFromOutsideIsRetriedAsAnyDestination) {
  testing::LogCapture log;
  const fs::path dir = out / "rec";
  testing::RelayHarness relay([&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
    return std::vector<relay::OutputRequest>{recordRoute("rec", dir, true)};
  });
  // With 0 loops the stream goes on until stop(), so there is still something to record after the
  // retry.
  auto pub = publish(relay, testing::readFlvTags(testing::sampleFlv()), 0);
  std::vector<pid_t> ff;
  ASSERT_TRUE(eventually([&] { return recordings(dir).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !(ff = children("ffmpeg")).empty(); }));
  ASSERT_EQ(ff.size(), 1u);
  ::kill(ff[0], SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return log.contains("cam/rec: send: recording stopped: signal: killed. Trying again in 1s");
  })) << "the sender reports it and retries: "
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  ASSERT_TRUE(eventually([&] { return recordings(dir).size() == 2; }, 15s)) << "a new file after the retry";
  pub->stop();
  ASSERT_TRUE(pub->wait(30s).ok());
  ASSERT_TRUE(drained(relay));
  // The last file by name is taken as the one started after the kill. The other was cut off in the
  // middle, so nothing is asked of it.
  const testing::Probe p = testing::probe(recordings(dir).back());
  EXPECT_TRUE(p.ok) << p.error;
  // A child that has exited stays in the kernel's list until its parent waits for it, so an empty
  // list shows that no zombie is left.
  EXPECT_TRUE(children("ffmpeg").empty()) << "every ffmpeg reaped";
}

// With the delay on, a recording that includes it starts its file when the
// delayed stream reaches it; one without records live meanwhile.
TEST_F(RelayRecord, DelayedAndLiveRecordings) {
  testing::LogCapture log;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{recordRoute("live", out / "live", true, false),
                                                 recordRoute("delayed", out / "delayed", true, true)};
      },
      3s);
  // Armed before anything is published, so the 3 s apply from the start of the stream.
  relay.ctrl.arm();
  // Both times count from before the publish, so they include connecting. The delayed one's floor
  // of 2.9 s leaves 0.1 s of slack under the 3 s delay, while the live one must start within half
  // that delay.
  const auto start = std::chrono::steady_clock::now();
  auto pub = publish(relay, testing::readFlvTags(testing::sampleFlv()), 2);
  ASSERT_TRUE(eventually([&] { return log.contains("cam/live: recording to "); }, 3s));
  const auto liveAt = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(log.contains("cam/delayed: recording to "));
  EXPECT_TRUE(recordings(out / "delayed").empty());
  ASSERT_TRUE(eventually([&] { return log.contains("cam/delayed: recording to "); }, 10s));
  const auto delayedAt = std::chrono::steady_clock::now() - start;
  EXPECT_LT(liveAt, 1500ms);
  EXPECT_GE(delayedAt, 2900ms);
  ASSERT_TRUE(pub->wait(30s).ok());
  ASSERT_TRUE(drained(relay));
  for (const char* which : {"live", "delayed"}) {
    SCOPED_TRACE(which);
    const auto files = recordings(out / which);
    ASSERT_EQ(files.size(), 1u);
    const testing::Probe p = testing::probe(files[0]);
    ASSERT_TRUE(p.ok) << p.error;
    // Two loops of the 3 s sample. The delayed file is as long as the live one: the wait isn't
    // recorded and the end isn't cut off.
    EXPECT_NEAR(p.duration, 6.0, 0.2);
  }
}

TEST_F(RelayRecord, AudioOnlyGivesAFileAtTheEnd) {
  std::vector<testing::FlvTag> audio;
  for (auto& t : testing::readFlvTags(testing::sampleFlv())) {
    if (t.type == 8) audio.push_back(t);
  }
  const fs::path dir = out / "audio";
  testing::RelayHarness relay([&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
    return std::vector<relay::OutputRequest>{recordRoute("rec", dir, false)};
  });
  auto pub = publish(relay, audio);
  ASSERT_TRUE(pub->wait(30s).ok());
  ASSERT_TRUE(drained(relay));
  const auto files = recordings(dir);
  ASSERT_EQ(files.size(), 1u);
  const testing::Probe p = testing::probe(files[0]);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.audioCodec, "aac");
  EXPECT_TRUE(p.videoCodec.empty());
  EXPECT_NEAR(p.duration, 3.0, 0.1);
}

// One line of ffprobe's CSV per packet of the file's first stream of a kind
// ("v" or "a"), with the fields asked for.
std::vector<std::string> packets(const fs::path& file, const char* kind, const char* fields, const fs::path& dir) {
  // An MD5 of each packet is enough to compare pictures without dumping their bytes. Packets come
  // in file order, which for video is decoding order, not the order shown.
  testing::Child c({"ffprobe", "-v", "error", "-select_streams", std::string(kind) + ":0", "-show_data_hash", "md5",
                    "-show_entries", std::string("packet=") + fields, "-of", "csv=p=0", file.string()},
                   dir);
  EXPECT_EQ(c.wait(60s), 0) << c.err();
  std::vector<std::string> out;
  std::istringstream in(c.out());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A recording that includes the delay goes through a build by slowing down
// and a leave by speeding up as viewers do: every picture once, in order,
// and the audio, stretched where the stream was, unbroken from end to end.
TEST_F(RelayRecord, IncludingTheDelayThroughARampEveryPictureAndUnbrokenAudio) {
  constexpr double kRate = 0.25;
  const fs::path source = out / "obs.flv";
  // Long enough for both ramps with a 3 s delay, and live either side.
  ASSERT_TRUE(testing::makeObsFlv(source, "320x240", 1000, 34).ok());
  const fs::path dir = out / "delayed";
  testing::LogCapture log;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{recordRoute("delayed", dir, true, true)};
      },
      3s);
  auto pub = publish(relay, testing::readFlvTags(source));
  ASSERT_TRUE(eventually([&] { return log.contains("cam/delayed: recording to "); }, 10s));
  // Seconds of stream, as OBS sends them: 30 pictures each.
  const auto streamed = [&](size_t seconds) {
    // The target is counted from the pictures sent so far: with 100 sent, streamed(2) waits for
    // 160. Tying the steps to the stream rather than to the clock keeps them right when the
    // publisher runs slow.
    const size_t until = pub->counts().video + seconds * 30;
    return eventually([&] { return pub->counts().video >= until; }, 30s);
  };
  ASSERT_TRUE(streamed(2)) << "live for two seconds first";
  // stretch and speedUp only start a ramp; the state turning On or Off tells that it is done.
  ASSERT_TRUE(relay.ctrl.stretch(kRate));
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::On; }, 20s));
  ASSERT_TRUE(streamed(1)) << "a second at the full delay";
  ASSERT_TRUE(relay.ctrl.speedUp(kRate));
  ASSERT_TRUE(eventually([&] { return relay.ctrl.snapshot().state == relay::State::Off; }, 20s));
  ASSERT_TRUE(pub->wait(30s).ok()) << "the stream ended live";
  ASSERT_TRUE(drained(relay));
  EXPECT_FALSE(log.contains("the audio goes out as it came"));
  EXPECT_FALSE(log.contains("audio splice: "));
  const auto files = recordings(dir);
  ASSERT_EQ(files.size(), 1u) << "one file through both ramps";
  const testing::Probe p = testing::probe(files[0]);
  ASSERT_TRUE(p.ok) << p.error;

  // The pictures' bytes, in the order they were sent and in the file's.
  const auto sent = packets(source, "v", "data_hash", out.path());
  const auto kept = packets(files[0], "v", "data_hash", out.path());
  ASSERT_GT(sent.size(), 900u);
  // Equal sizes keep kept[i] in range below, and together with the comparison in order they rule
  // out a lost, doubled or swapped picture.
  ASSERT_EQ(kept.size(), sent.size()) << "every picture once";
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(kept[i], sent[i]) << "picture " << i;

  // Each audio frame starts where the one before it ended, give or take
  // less than a frame; the first with the first picture, the last with the last.
  const auto times = [&](const char* kind) {
    std::vector<std::pair<double, double>> t;  // start and length, seconds
    for (const auto& line : packets(files[0], kind, "pts_time,duration_time", out.path())) {
      double at = 0, length = 0;
      EXPECT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &at, &length), 2) << line;
      t.emplace_back(at, length);
    }
    // Video packets with B-frames aren't in presentation order, so the list is sorted by start
    // time for front() and back() to be the first and last shown.
    std::sort(t.begin(), t.end());
    return t;
  };
  const auto audio = times("a");
  const auto video = times("v");
  ASSERT_GT(audio.size(), 1000u);
  // An AAC frame holds 1024 samples, 21.3 ms at 48 kHz.
  const double frame = 1024.0 / 48000;
  double worst = 0;
  for (size_t i = 1; i < audio.size(); ++i) {
    // Above zero is a gap, below zero an overlap. A frame at 1.000 s lasting 0.021 s, followed by
    // one at 1.025 s, gives 0.004 s and passes.
    const double step = audio[i].first - (audio[i - 1].first + audio[i - 1].second);
    worst = std::max(worst, std::abs(step));
    EXPECT_LT(std::abs(step), frame) << "a gap or an overlap at " << audio[i].first << " s";
  }
  // The allowance is one audio frame plus just over one picture at 30 a second (33.3 ms), about 55
  // ms in all.
  EXPECT_NEAR(audio.front().first, video.front().first, frame + 0.034);
  EXPECT_NEAR(audio.back().first + audio.back().second, video.back().first + video.back().second, 0.1);
  RecordProperty("worst_audio_step_ms", fmt::format("{:.2f}", worst * 1000));
  RecordProperty("audio_seconds",
                 fmt::format("{:.3f}", audio.back().first + audio.back().second - audio.front().first));
}

}  // namespace
}  // namespace lagwell
