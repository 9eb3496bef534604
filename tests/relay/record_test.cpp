#include "relay/record.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/pid.h"
#include "support/child.h"
#include "support/support.h"
#include "tools/tools.h"

namespace lagwell::relay {

// Whether the recorder's ffmpeg runs yet, and which process it is.
struct RecordFileTestPeer {
  static int pid(const RecordFile& f) { return f.pid(); }
};

namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(RecordName, LocalTimeAndACleanName) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 19;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  struct Case {
    std::string name;
    bool mp4;
    std::string want;
  };
  const Case cases[] = {
      {"cam", true, "2026-03-07 19-00-00 cam.mp4"},
      {"cam/rec:1", false, "2026-03-07 19-00-00 cam rec 1.mkv"},
      {"a\\b", true, "2026-03-07 19-00-00 a b.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(recordingName(t, c.name, c.mp4), c.want);
}

TEST(RecordArgs, PerFormatAndCodec) {
  const std::vector<std::string> common = {"-hide_banner", "-loglevel", "error", "-f",     "flv", "-i",  "pipe:0",
                                           "-map",         "0:v:0?",    "-map",  "0:a:0?", "-c",  "copy"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = common;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(recordingArgs("f.mp4", true, false),
            with({"-movflags", "+hybrid_fragmented", "-flush_packets", "1", "-f", "mp4", "f.mp4"}));
  EXPECT_EQ(recordingArgs("f.mp4", true, true),
            with({"-movflags", "+hybrid_fragmented", "-flush_packets", "1", "-tag:v", "hvc1", "-f", "mp4", "f.mp4"}));
  EXPECT_EQ(recordingArgs("f.mkv", false, true), with({"-f", "matroska", "f.mkv"}));
}

RawMedia media(uint8_t type, std::vector<uint8_t> body, int64_t ms = 0) {
  RawMedia m;
  m.type = type;
  m.timestamp = std::chrono::milliseconds(ms);
  m.body = SharedBytes::from(body);
  return m;
}

const std::vector<uint8_t> aacConfig = {0xAF, 0x00, 0x12, 0x10};
const std::vector<uint8_t> aacConfig2 = {0xAF, 0x00, 0x11, 0x90};
const std::vector<uint8_t> aacFrame = {0xAF, 0x01, 0x21, 0x00, 0x49};
const std::vector<uint8_t> avcConfig = {0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1F};
const std::vector<uint8_t> avcKey = {0x17, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88};
// Enhanced RTMP: sequence start of "hvc1".
const std::vector<uint8_t> hevcConfig = {0x90, 'h', 'v', 'c', '1', 1, 2, 3};

// A stand-in ffmpeg (tests/helpers/fake_ffmpeg) that writes its standard input
// to the file named last and its arguments beside it: what the recording
// pipes, byte for byte.
class RecordFake : public ::testing::Test {
 protected:
  void SetUp() override { setTools({{"ffmpeg", LAGWELL_FAKE_FFMPEG}}); }
  void TearDown() override { setTools({}); }

  std::unique_ptr<RecordFile> open(const std::string& name = "cam", bool mp4 = true) {
    auto f = startRecording(Recording{.dir = (dir / "rec" / "sub").string(), .mp4 = mp4}, name, bytes);
    EXPECT_TRUE(f.ok());
    return std::move(*f);
  }

  TempDir dir;
  std::atomic<int64_t> bytes{0};
};

std::string tag(uint8_t type, const std::vector<uint8_t>& body, uint32_t ms) {
  std::string t;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) t += static_cast<char>(v >> (8 * i));
  };
  put(type, 1);
  put(static_cast<uint32_t>(body.size()), 3);
  put(ms & 0xFFFFFF, 3);
  put(ms >> 24, 1);
  put(0, 3);
  t.append(body.begin(), body.end());
  put(static_cast<uint32_t>(body.size() + 11), 4);
  return t;
}

TEST_F(RecordFake, FramesMediaAsFlvAndDropsRepeatedConfigurations) {
  testing::LogCapture log;
  auto f = open("cam/rec:1");
  const fs::path path = f->path();
  EXPECT_EQ(path.parent_path(), dir / "rec" / "sub");
  EXPECT_NE(path.filename().string().find(" cam rec 1.mp4"), std::string::npos) << path;
  EXPECT_TRUE(log.contains("cam/rec:1: recording to " + path.string()));

  const std::vector<RawMedia> in = {
      media(8, aacConfig),
      media(8, aacConfig),  // the same again: dropped
      media(8, aacFrame, 10),
      media(18, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}),  // not media: dropped
      media(9, avcConfig),
      media(9, avcKey, 0x1234567),      // past 24 bits: the extension byte
      media(9, avcConfig),              // dropped
      media(8, aacConfig2, 0x1234568),  // changed: written
  };
  for (const auto& m : in) {
    ASSERT_TRUE(f->write(m).ok());
    if (m.type == 8 && RecordFileTestPeer::pid(*f) == 0) {
      EXPECT_FALSE(fs::exists(path)) << "held back until the first video";
    }
  }
  EXPECT_NE(RecordFileTestPeer::pid(*f), 0);
  ASSERT_TRUE(f->close().ok());

  std::string want("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
  want += tag(8, aacConfig, 0) + tag(8, aacFrame, 10) + tag(9, avcConfig, 0) + tag(9, avcKey, 0x1234567) +
          tag(8, aacConfig2, 0x1234568);
  EXPECT_EQ(readFile(path), want);
  int64_t wantBytes = 0;
  for (const auto* b : {&aacConfig, &aacFrame, &avcConfig, &avcKey, &aacConfig2}) wantBytes += b->size() + 15;
  EXPECT_EQ(bytes, wantBytes);
  EXPECT_EQ(readFile(path.string() + ".args").find("hvc1"), std::string::npos) << "H.264 gets no tag";
}

TEST_F(RecordFake, HevcIsTaggedAndMatroskaHasItsFormat) {
  auto f = open("cam", true);
  ASSERT_TRUE(f->write(media(9, hevcConfig)).ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_NE(readFile(f->path() + ".args").find("-tag:v\nhvc1\n-f\nmp4\n"), std::string::npos);

  auto k = open("cam", false);
  ASSERT_TRUE(k->write(media(9, hevcConfig)).ok());
  ASSERT_TRUE(k->close().ok());
  EXPECT_NE(readFile(k->path() + ".args").find("-f\nmatroska\n"), std::string::npos);
  EXPECT_EQ(fs::path(k->path()).extension(), ".mkv");
}

TEST_F(RecordFake, ANameTakenInTheSameSecondGetsANumber) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto a = open();
    testing::writeFile(a->path(), "an earlier recording");
    auto b = open();
    const fs::path pa(a->path()), pb(b->path());
    if (pb.stem().string().rfind(pa.stem().string(), 0) != 0) continue;  // the clock moved on a second
    EXPECT_EQ(pb.filename().string(), pa.stem().string() + " 2.mp4");
    return;
  }
  FAIL() << "never twice within one second";
}

TEST_F(RecordFake, NothingReceivedMeansNoFileAndNoFfmpeg) {
  auto f = open();
  EXPECT_TRUE(f->close().ok());
  EXPECT_EQ(RecordFileTestPeer::pid(*f), 0);
  EXPECT_FALSE(fs::exists(f->path()));
  EXPECT_TRUE(f->close().ok()) << "a second close gives the same";
}

TEST_F(RecordFake, AudioOnlyStartsAtCloseOrPastTheThreshold) {
  auto small = open();
  ASSERT_TRUE(small->write(media(8, aacConfig)).ok());
  ASSERT_TRUE(small->write(media(8, aacFrame)).ok());
  EXPECT_EQ(RecordFileTestPeer::pid(*small), 0);
  ASSERT_TRUE(small->close().ok());
  EXPECT_EQ(readFile(small->path()).size(), 13 + aacConfig.size() + 15 + aacFrame.size() + 15);

  auto big = open("big");
  const std::vector<uint8_t> chunk(64 * 1024, 0xAF);
  int64_t ms = 0;
  while (RecordFileTestPeer::pid(*big) == 0 && ms < 1000) ASSERT_TRUE(big->write(media(8, chunk, ms++)).ok());
  EXPECT_NE(RecordFileTestPeer::pid(*big), 0) << "started once more than 4 MiB waited";
  EXPECT_GT(static_cast<size_t>(ms) * chunk.size(), RecordFile::kAudioOnlyStart);
  ASSERT_TRUE(big->close().ok());
}

TEST_F(RecordFake, FfmpegKilledFromOutsideStopsTheRecording) {
  testing::LogCapture log;
  auto f = open();
  ASSERT_TRUE(f->write(media(9, avcConfig)).ok());
  ASSERT_NE(RecordFileTestPeer::pid(*f), 0);
  // Not a child of the test: the recording started it.
  platform::killProcess(RecordFileTestPeer::pid(*f));
  Status st;
  ASSERT_TRUE(testing::eventually([&] {
    st = f->write(media(9, avcKey));
    return !st.ok();
  }));
  // The write that meets the dead pipe may fail first; the next says why.
  st = f->write(media(9, avcKey));
  ASSERT_FALSE(st.ok());
  const Status closed = f->close();
  ASSERT_FALSE(closed.ok());
  // Each system's words for a killed child: Windows has no signals, and the
  // kill there ends it with 128 + 9.
  const std::string why = closed.error().message();
  EXPECT_TRUE(why == "signal: killed" || why == "exit status 137") << why;
  EXPECT_EQ(st.error().message(), "recording stopped: " + why);
  EXPECT_TRUE(log.contains("recording " + fs::path(f->path()).filename().string() + ": ffmpeg: " + why));
}

TEST_F(RecordFake, FailedStartAndFolder) {
  setTools({{"ffmpeg", (dir / "missing-ffmpeg").string()}});
  auto f = open();
  const Status st = f->write(media(9, avcConfig));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "recording: can't start ffmpeg for the recording: start " +
                                      (dir / "missing-ffmpeg").string() + ": No such file or directory");

  testing::writeFile(dir / "file", "x");
  std::atomic<int64_t> n{0};
  auto bad = startRecording(Recording{.dir = (dir / "file" / "sub").string()}, "cam", n);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("can't make the recording folder: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace lagwell::relay
