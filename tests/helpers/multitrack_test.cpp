/*
 * Checks the conversion of AVC video bodies between the legacy FLV form and the one-track
 * multitrack form, and the merging of two files' tags into one stream. Small hand-written bodies
 * pin down exact bytes, order and time shifts. The last test takes real samples through the merge,
 * a publisher and a sink, converts what arrived back to the legacy form, splits it by track and
 * has ffprobe, which must be installed, decode each track.
 */
#include "support/multitrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "support/flv_publisher.h"
#include "support/rtmp_sink.h"
#include "support/support.h"

namespace lagwell::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(Multitrack, ConvertsBodiesBothWays) {
  // In 0x17 the high four bits say key frame and the low four AVC; the packet type and a
  // three-byte composition time follow. In 0x96 the top bit marks an enhanced header and the low 6
  // multitrack; the real packet type, the codec's four characters and the track number follow.
  // Headers and ends of sequence carry no composition time there, so the way back has to put in
  // three zero bytes. The negative time 0xffffd8 is -40 in 24-bit two's complement.
  const struct {
    const char* name;
    Bytes legacy;
    Bytes multitrack;  // carrying track 1
  } cases[] = {
      {"sequence header", {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x28}, {0x96, 0, 'a', 'v', 'c', '1', 1, 1, 0x64, 0, 0x28}},
      {"key frame",
       {0x17, 1, 0, 0, 0x50, 0, 0, 0, 2, 0x65, 0x88},
       {0x96, 1, 'a', 'v', 'c', '1', 1, 0, 0, 0x50, 0, 0, 0, 2, 0x65, 0x88}},
      {"inter frame with a negative composition time",
       {0x27, 1, 0xff, 0xff, 0xd8, 0x41},
       {0xa6, 1, 'a', 'v', 'c', '1', 1, 0xff, 0xff, 0xd8, 0x41}},
      {"end of sequence", {0x17, 2, 0, 0, 0}, {0x96, 2, 'a', 'v', 'c', '1', 1}},
  };
  for (const auto& c : cases) {
    auto mt = toMultitrack(c.legacy, 1);
    ASSERT_TRUE(mt.ok()) << c.name << ": " << mt.error().message();
    EXPECT_EQ(*mt, c.multitrack) << c.name;
    EXPECT_EQ(multitrackTrack(*mt), 1) << c.name;
    auto back = toLegacy(*mt);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.legacy) << c.name;
  }
  // Coded frames without composition time come back with composition time 0.
  EXPECT_EQ(*toLegacy(Bytes{0x96, 3, 'a', 'v', 'c', '1', 0, 0x65}), (Bytes{0x17, 1, 0, 0, 0, 0x65}));

  // Codec 12 in 0x1c is not AVC, the top bit of 0x91 marks an enhanced header, three bytes are too
  // few for the five-byte legacy header, and packet type 3 is none of 0, 1 and 2.
  const struct {
    const char* name;
    Bytes body;
  } notLegacyAvc[] = {
      {"HEVC", {0x1c, 1, 0, 0, 0, 0x26}},
      {"enhanced", {0x91, 'a', 'v', 'c', '1', 0, 0, 0, 0x65}},
      {"short coded frame", {0x17, 1, 0}},
      {"unknown packet type", {0x17, 3, 0, 0, 0}},
  };
  for (const auto& c : notLegacyAvc) EXPECT_FALSE(toMultitrack(c.body, 0).ok()) << c.name;
  const struct {
    const char* name;
    Bytes body;
  } notOneTrack[] = {
      {"several tracks", {0x96, 0x11, 'a', 'v', 'c', '1', 0, 0, 0, 0, 0x65}},
      {"hvc1", {0x96, 1, 'h', 'v', 'c', '1', 0, 0, 0, 0, 0x26}},
      {"legacy", {0x17, 1, 0, 0, 0, 0x65}},
      {"short", {0x96, 1, 'a', 'v', 'c'}},
  };
  for (const auto& c : notOneTrack) {
    EXPECT_FALSE(toLegacy(c.body).ok()) << c.name;
  }
  // The seventh byte is 0 here, so reading it as a track without looking at the first byte would
  // give 0 instead of -1.
  EXPECT_EQ(multitrackTrack(Bytes{0x17, 1, 0, 0, 0, 0x65, 0}), -1);
}

FlvTag tag(uint8_t type, uint32_t ts, Bytes body) { return {type, ts, std::move(body)}; }

TEST(Multitrack, InterleavesSameTimePicturesOfBothTracks) {
  const Bytes meta = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};
  const Bytes aacConfig = {0xaf, 0, 0x11, 0x90};
  // The last byte of each picture names its file (0xa0 and up, or 0xb0 and up) and survives the
  // conversion, so the merged order can be read from it.
  const std::vector<FlvTag> a = {
      tag(18, 0, meta),
      tag(9, 0, {0x17, 0, 0, 0, 0, 0xa0}),
      tag(8, 0, aacConfig),
      tag(9, 0, {0x17, 1, 0, 0, 0, 0xa1}),
      tag(8, 21, {0xaf, 1, 0xa2}),
      tag(9, 40, {0x27, 1, 0, 0, 0, 0xa3}),
      tag(8, 42, {0xaf, 1, 0xa4}),
  };
  const std::vector<FlvTag> b = {
      tag(18, 0, meta),  // dropped, as is any audio of b
      tag(9, 0, {0x17, 0, 0, 0, 0, 0xb0}),
      tag(8, 0, aacConfig),
      tag(9, 0, {0x17, 1, 0, 0, 0, 0xb1}),
      tag(9, 40, {0x27, 1, 0, 0, 0, 0xb3}),
      tag(9, 80, {0x27, 1, 0, 0, 0, 0xb4}),
  };
  auto merged = mergeMultitrack(a, b);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // (type, timestamp, track or -1, last byte)
  std::vector<std::tuple<int, uint32_t, int, int>> got;
  for (const auto& t : *merged) got.emplace_back(t.type, t.timestamp, multitrackTrack(t.body), t.body.back());
  // At 0 ms b's sequence header comes right after a's, before a's audio configuration, so a stable
  // sort by time that puts b's tags after a's is not enough. b's picture at 80 ms has no partner
  // in a and still goes out.
  const std::vector<std::tuple<int, uint32_t, int, int>> want = {
      {18, 0, -1, 'a'},  {9, 0, 0, 0xa0},  {9, 0, 1, 0xb0},  {8, 0, -1, 0x90},  {9, 0, 0, 0xa1},  {9, 0, 1, 0xb1},
      {8, 21, -1, 0xa2}, {9, 40, 0, 0xa3}, {9, 40, 1, 0xb3}, {8, 42, -1, 0xa4}, {9, 80, 1, 0xb4},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ((*merged)[2].body, (Bytes{0x96, 0, 'a', 'v', 'c', '1', 1, 0xb0}));

  // An audio encoder's delay moved all of a later: b's pictures move with it.
  auto shifted = mergeMultitrack({tag(8, 0, aacConfig), tag(9, 21, {0x17, 1, 0, 0, 0, 0xa1})},
                                 {tag(9, 0, {0x17, 1, 0, 0, 0, 0xb1}), tag(9, 40, {0x27, 1, 0, 0, 0, 0xb2})});
  ASSERT_TRUE(shifted.ok());
  ASSERT_EQ(shifted->size(), 4u);
  // The first pictures lie at 21 ms and 0 ms, so b moves by 21: 0 becomes 21 and 40 becomes 61.
  EXPECT_EQ((*shifted)[2].timestamp, 21u);
  EXPECT_EQ((*shifted)[2].body.back(), 0xb1);
  EXPECT_EQ((*shifted)[3].timestamp, 61u);

  auto bad = mergeMultitrack(a, {tag(9, 0, {0x1c, 1, 0, 0, 0, 0x26})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "second file, video at 0 ms: not a legacy AVC video body");
}

struct Probe {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
};

// With -count_frames ffprobe decodes the stream, so frames counts decoded pictures, not tags. The
// line parsed looks like "h264,1920,1080,60"; what can't be parsed stays 0 and fails the caller's
// comparisons. The status is checked with EXPECT because gtest's ASSERT macros need a function
// returning void.
Probe probeVideo(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  Child probe({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()},
              scratch);
  EXPECT_EQ(probe.wait(60s), 0) << probe.err();
  Probe p;
  char codec[32] = {};
  std::sscanf(probe.out().c_str(), "%31[^,],%d,%d,%d", codec, &p.width, &p.height, &p.frames);
  p.codec = codec;
  return p;
}

// Packet type 1 in a legacy body is a coded frame; headers (0) and ends of sequence (2) hold no
// picture. The tag type is tested first, so at(1) looks only at video bodies.
size_t codedFrames(const std::vector<FlvTag>& tags) {
  return static_cast<size_t>(
      std::count_if(tags.begin(), tags.end(), [](const FlvTag& t) { return t.type == 9 && t.body.at(1) == 1; }));
}

// The merged stream goes through a real RTMP connection; what arrives is in
// the forms OBS sends, and each track alone, back in legacy form, is a
// picture of its own size that a decoder plays.
TEST(Multitrack, ArrivesInTheFormsOBSSends) {
  const auto& samples = multitrackSamples();
  auto a = loadFlv(samples.a);
  auto b = loadFlv(samples.b);
  ASSERT_TRUE(a.ok() && b.ok());
  auto merged = mergeMultitrack(*a, *b);
  ASSERT_TRUE(merged.ok()) << merged.error().message();

  RtmpSink sink;
  PublishOptions opts;
  opts.url = sink.url("enc") + "#key?clientConfigId=1";
  opts.tags = *merged;
  opts.fast = true;
  FlvPublisher pub(opts);
  pub.start();
  auto st = pub.wait(30s);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(sink.waitForEnd(0, 10s));
  const auto got = sink.messages(0);
  ASSERT_EQ(got.size(), merged->size());

  std::map<int, std::vector<FlvTag>> tracks;
  size_t audio = 0;
  const SinkMessage* prevVideo = nullptr;
  for (const auto& m : got) {
    const auto body = m.body.span();
    if (m.type == 8) {
      EXPECT_EQ(body[0] >> 4, 10) << "audio stays legacy AAC";
      ++audio;
      continue;
    }
    if (m.type != 9) continue;
    ASSERT_GE(body.size(), 7u);
    const int track = body[6];
    // The mask leaves out the frame type, so 0x96 and 0xa6 both give 0x86.
    EXPECT_EQ(body[0] & 0x8f, 0x86) << "one-track multitrack packet";
    EXPECT_LE(body[1], 2) << "multitrack type 0; sequence start, coded frames or (at the end) sequence end";
    EXPECT_EQ(std::string(body.begin() + 2, body.begin() + 6), "avc1");
    ASSERT_TRUE(track == 0 || track == 1) << track;
    if (track == 1) {
      ASSERT_NE(prevVideo, nullptr);
      EXPECT_EQ(prevVideo->body[6], 0) << "track 1 follows its track 0 picture";
      EXPECT_EQ(prevVideo->timestamp, m.timestamp);
    }
    auto legacy = toLegacy(body);
    ASSERT_TRUE(legacy.ok()) << legacy.error().message();
    tracks[track].push_back({9, static_cast<uint32_t>(m.timestamp / 1ms), std::move(*legacy)});
    prevVideo = &m;
  }
  EXPECT_EQ(audio, static_cast<size_t>(std::count_if(a->begin(), a->end(), [](auto& t) { return t.type == 8; })));

  TempDir dir;
  // One size is the other turned on its side, so swapped tracks would fail the check.
  const struct {
    int track;
    const std::vector<FlvTag>& source;
    int width, height;
  } cases[] = {{0, *a, 1920, 1080}, {1, *b, 1080, 1920}};
  for (const auto& c : cases) {
    const auto file = dir / fmt::format("track{}.flv", c.track);
    ASSERT_TRUE(writeFlv(file, tracks[c.track]).ok());
    const Probe p = probeVideo(file, dir.path());
    EXPECT_EQ(p.codec, "h264") << "track " << c.track;
    EXPECT_EQ(p.width, c.width) << "track " << c.track;
    EXPECT_EQ(p.height, c.height) << "track " << c.track;
    EXPECT_EQ(static_cast<size_t>(p.frames), codedFrames(c.source)) << "track " << c.track;
  }
}

}  // namespace
}  // namespace lagwell::testing
