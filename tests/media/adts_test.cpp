#include "media/adts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lagwell::relay {
namespace {

using V = std::vector<uint8_t>;

// 48 kHz stereo AAC LC, as OBS sends it.
const V kStereo48k = {0x11, 0x90};

TEST(Adts, ReadsTheAacConfig) {
  auto f = readAacConfig(kStereo48k);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->objectType, 2);
  EXPECT_EQ(f->rateIndex, 3);
  EXPECT_EQ(f->sampleRate, 48000);
  EXPECT_EQ(f->channels, 2);
  // 44.1 kHz mono, and a rate written out (object type 2, index 15, 22050 Hz, mono).
  auto mono = readAacConfig(V{0x12, 0x08});
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(mono->sampleRate, 44100);
  EXPECT_EQ(mono->channels, 1);
  auto explicitRate = readAacConfig(V{0x17, 0x80, 0x2B, 0x11, 0x08});
  ASSERT_TRUE(explicitRate.ok());
  EXPECT_EQ(explicitRate->sampleRate, 22050);
  EXPECT_EQ(explicitRate->channels, 1);
}

// Frames framed and cut again come back whole, whichever way the bytes are
// split on the way (a pipe gives them in any pieces).
TEST(Adts, FramesSurviveAnySplit) {
  auto f = readAacConfig(kStereo48k);
  ASSERT_TRUE(f.ok());
  std::vector<V> frames = {V{1, 2, 3}, V(300, 0x5A), V{}, V(2000, 0xC3)};
  V stream;
  for (const auto& fr : frames) ASSERT_TRUE(appendAdts(stream, *f, fr).ok());
  // The header as ffmpeg's ADTS muxer writes it for this format and the first frame.
  const V header = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x5F, 0xFC};
  EXPECT_EQ(V(stream.begin(), stream.begin() + 7), header);
  for (size_t piece : {size_t{1}, size_t{5}, size_t{7}, size_t{301}, stream.size()}) {
    SCOPED_TRACE(piece);
    AdtsReader r;
    std::vector<V> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      ASSERT_TRUE(r.feed(std::span(stream.data() + at, n), got).ok());
    }
    EXPECT_EQ(got, frames);
    EXPECT_EQ(r.pending(), 0U);
  }
}

TEST(Adts, RefusesWhatItCannotFrameOrRead) {
  auto f = readAacConfig(kStereo48k);
  ASSERT_TRUE(f.ok());
  struct FormatCase {
    const char* name;
    AacFormat format;
    const char* says;
  };
  const FormatCase formats[] = {
      {"object type 5 (SBR)", {5, 3, 48000, 2}, "audio object type 5"},
      {"written-out rate", {2, 15, 22050, 1}, "22050 Hz has no index"},
      {"channels from a PCE", {2, 3, 48000, 0}, "channel configuration 0"},
  };
  for (const auto& c : formats) {
    SCOPED_TRACE(c.name);
    V out;
    auto st = appendAdts(out, c.format, V{1});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
    EXPECT_TRUE(out.empty());
  }
  V big;
  EXPECT_FALSE(appendAdts(big, *f, V(kAdtsMaxFrame, 0)).ok());

  struct StreamCase {
    const char* name;
    V bytes;
    const char* says;
  };
  const StreamCase streams[] = {
      {"no sync word", V{0xFF, 0x00, 0, 0, 0, 0, 0, 0}, "no sync word at byte 0"},
      {"length inside its header", V{0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC}, "a frame length of 0"},
  };
  for (const auto& c : streams) {
    SCOPED_TRACE(c.name);
    AdtsReader r;
    std::vector<V> got;
    auto st = r.feed(c.bytes, got);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace lagwell::relay
