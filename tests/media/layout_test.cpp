/*
 * Checks the picture size read from video sequence headers and, for the same fixtures, that
 * checkConfig accepts them. The records are files named after their codec, and sizes.txt lists
 * each name with the width and height expected. forms wraps a record in several packet headers, so
 * each parser sees the same bytes behind each of them. Hand-made bytes cover an H.265 cropping
 * window and the error messages, and cut fixtures cover damaged input.
 */
#include "media/layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media/codec_config.h"
#include "rtmp/message.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using V = std::vector<uint8_t>;

const std::filesystem::path kFixtures = std::filesystem::path(LAGWELL_SOURCE_DIR) / "tests/media/fixtures/video";

// A string is read and then turned into bytes; zero bytes survive, since the string's length and
// not a terminator marks its end.
V readBin(const std::string& name) {
  const std::string s = testing::readFile(kFixtures / (name + ".bin"));
  return V(s.begin(), s.end());
}

V cat(V head, const V& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// The record as OBS would carry it: legacy (H.264), enhanced, and in a
// one-track multitrack packet.
std::vector<V> forms(const std::string& codec, const V& rec) {
  if (codec == "h264") {
    return {cat({0x17, 0, 0, 0, 0}, rec), cat({0x90, 'a', 'v', 'c', '1'}, rec),
            cat({0x96, 0x00, 'a', 'v', 'c', '1', 1}, rec)};
  }
  // Whatever is neither h264 nor h265 is taken for AV1, so a fixture with a new codec prefix needs
  // a branch here first.
  const char* cc = codec == "h265" ? "hvc1" : "av01";
  std::vector<V> out = {cat({0x90, uint8_t(cc[0]), uint8_t(cc[1]), uint8_t(cc[2]), uint8_t(cc[3])}, rec),
                        cat({0x96, 0x00, uint8_t(cc[0]), uint8_t(cc[1]), uint8_t(cc[2]), uint8_t(cc[3]), 0}, rec)};
  // 0x1C is a key frame of legacy codec id 12. AV1 gets no legacy form, so it yields two packets
  // where the others yield three.
  if (codec == "h265") out.push_back(cat({0x1C, 0, 0, 0, 0}, rec));
  return out;
}

TEST(Layout, SizesOfRealEncoderOutputMatchFfprobe) {
  std::ifstream sizes(kFixtures / "sizes.txt");
  std::string line;
  int checked = 0;
  while (std::getline(sizes, line)) {
    std::istringstream in(line);
    std::string name;
    PictureSize want;
    in >> name >> want.width >> want.height;
    // The part before the first dash picks the wrapping: "h265-1080x1920" gives h265.
    const std::string codec = name.substr(0, name.find('-'));
    for (const V& body : forms(codec, readBin(name))) {
      auto got = configSize(Body(body));
      ASSERT_TRUE(got.ok()) << name << ": " << got.error().message();
      EXPECT_EQ(*got, want) << name << " " << got->width << "x" << got->height;
    }
    ++checked;
  }
  // If sizes.txt can't be opened the loop simply doesn't run, and without this count the test
  // would pass having checked nothing.
  EXPECT_GE(checked, 18) << "fixtures missing";
}

// Every record real encoders made is one a track may keep, in every form
// (beside the sizes for their fixtures; codec_config_test has the rest).
TEST(CodecConfig, RealEncoderRecordsParse) {
  std::ifstream sizes(kFixtures / "sizes.txt");
  std::string line;
  int checked = 0;
  while (std::getline(sizes, line)) {
    // Only the name is needed here, so the line is cut at its first space and the sizes are
    // ignored.
    const std::string name = line.substr(0, line.find(' '));
    const std::string codec = name.substr(0, name.find('-'));
    for (const V& body : forms(codec, readBin(name))) {
      const Status st = checkConfig(rtmp::kTypeVideo, Body(body));
      EXPECT_TRUE(st.ok()) << name << ": " << st.error().message();
    }
    ++checked;
  }
  EXPECT_GE(checked, 18) << "fixtures missing";
}

// A hand-made HEVC SPS: 1920x1088 coded, 4:2:0, conformance window bottom 4.
TEST(Layout, HevcConformanceWindow) {
  // Bits after the 2-byte NAL header (type 33): vps id 0 (4), max sub layers 0 (3), nesting 1 (1),
  // 96 bits of profile/tier/level, sps id ue(0)=1, chroma ue(1)=010, width ue(1920), height ue(1088),
  // conformance flag 1, offsets ue(0) ue(0) ue(0) ue(4).
  std::string bits =
      "0000"
      "000"
      "1";
  bits += std::string(96, '0');
  // Exp-Golomb code: v + 1 in binary, with one zero in front for each bit after its first. For v =
  // 4 that is 101 behind two zeros, so 00101.
  auto ue = [](uint32_t v) {
    std::string b;
    const uint32_t x = v + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    b += std::string(n, '0');
    for (int i = n; i >= 0; --i) b += ((x >> i) & 1) ? '1' : '0';
    return b;
  };
  // With 4:2:0 the window's offsets count pairs of rows, so a bottom offset of 4 takes 8 rows
  // away: 1088 becomes 1080. The last "1" only gives the parser something after the window.
  bits += ue(0) + ue(1) + ue(1920) + ue(1088) + "1" + ue(0) + ue(0) + ue(0) + ue(4) + "1";
  while (bits.size() % 8 != 0) bits += '0';
  V sps = {0x42, 0x01};
  // Relies on the padding above: each slice has a full 8 digits, read in base 2.
  for (size_t i = 0; i < bits.size(); i += 8)
    sps.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  auto got = h265Size(Body(sps));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (PictureSize{1920, 1080}));
}

TEST(Layout, ErrorsNameWhatIsMissing) {
  // The H.264 record without an SPS has a NAL unit in the SPS slot, but its type is 8, a PPS. In
  // the AV1 rows 0x0A starts a sequence header OBU and 0x12 one of another type; the last row
  // claims 5 bytes where 1 is left. An AV1 packet with no record at all gets the general message,
  // with an empty codec name.
  const struct {
    V body;
    const char* err;
  } cases[] = {
      {{0x17, 1, 0, 0, 0, 0, 0, 0, 1, 0x65}, "no parameter sets (codec \"avc\")"},
      {{0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 2, 0x68, 0xEE, 0}, "no SPS in the avc sequence header"},
      {{0x90, 'a', 'v', '0', '1', 0x81, 0, 0, 0}, "not an AV1 config record"},
      {{0x90, 'a', 'v', '0', '1'}, "no parameter sets (codec \"\")"},
      {{0x90, 'a', 'v', '0', '1', 0x81, 0, 0, 0, 0x12, 0}, "no sequence header in the AV1 config"},
      {{0x90, 'a', 'v', '0', '1', 0x80, 0, 0, 0, 0x0A, 0}, "not an AV1 config record"},
      {{0x90, 'a', 'v', '0', '1', 0x81, 0, 0, 0, 0x0A, 5, 0}, "AV1 config OBUs: OBU runs past the end"},
  };
  for (const auto& c : cases) {
    auto got = configSize(Body(c.body));
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(Layout, TruncatedRecordsFailCleanly) {
  for (const char* name : {"h264-1920x1080-interlaced", "h265-1080x1920", "av1-854x480", "h264-1280x720-cqm"}) {
    const std::string codec = std::string(name).substr(0, std::string(name).find('-'));
    const V rec = readBin(name);
    // Goes from an empty record to one byte short. A cut may still leave enough to read a size, so
    // success or failure isn't checked.
    for (size_t cut = 0; cut < rec.size(); ++cut) {
      const V part(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(cut));
      for (const V& body : forms(codec, part)) (void)configSize(Body(body));  // never crashes or over-reads
    }
  }
}

}  // namespace
}  // namespace lagwell::relay
