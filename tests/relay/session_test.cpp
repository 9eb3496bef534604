#include "relay/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/media.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using V = std::vector<uint8_t>;

const MonoTime t0 = MonoTime(std::chrono::seconds(1'700'000'000));

// H.264 Constrained Baseline 640x360: one SPS, one PPS.
const V kVideoConfig = {0x17, 0,    0,    0,    0,    1,    0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 10,   0x67,
                        0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x40, 1,    0,    2, 0x68, 0xCE};
const V kAudioConfig = {0xAF, 0, 0x12, 0x10};  // AAC LC, 44.1 kHz, stereo

V kept(Buffer& b, uint8_t type) {
  for (const CodecHeader& h : b.headers()) {
    const Body body = h.msg.body.span();
    if (h.msg.type == type && h.key[1] == 0 && h.key[2] == 0) return V(body.begin(), body.end());
  }
  return {};
}

// A burst of bodies that only look like configurations inside a good
// publish: each still goes out as it came, but reconnects and the track's
// description keep the last good configuration.
TEST(Session, MalformedConfigurationsAreNotKept) {
  const struct {
    const char* name;
    uint8_t type;
    V body;
  } bad[] = {
      {"an unknown fourcc", 9, {0x90, 0x1B, 'x', 0xFF, 0x0A, 0, 1}},
      {"truncated", 9, {0x17, 0, 0, 0, 0, 1, 0x42}},
      {"a wrong version byte", 9, {0x17, 0, 0, 0, 0, 2, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 0}},
      {"lengths past the end", 9, {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0xFF, 0xFF, 0x67}},
      {"legacy codec id 7 with garbage", 9, {0x07, 0, 0x13, 0x37, 0xC0, 0xDE, 0xFF, 0x00, 0x7F}},
      {"another legacy codec", 9, {0x12, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"an AudioSpecificConfig cut short", 8, {0xAF, 0, 0x17, 0x80}},
      {"AAC object type 0", 8, {0xAF, 0, 0x00, 0x10}},
  };
  testing::LogCapture log;
  auto buf = std::make_shared<Buffer>(Buffer::Options{});
  auto reader = buf->newCursor("reader", kTrackAll);
  Session ss("main", buf, false, nullptr);
  std::vector<V> sent = {kVideoConfig, kAudioConfig};
  ss.take(testing::mediaMessage(9, kVideoConfig), t0);
  ss.take(testing::mediaMessage(8, kAudioConfig), t0);
  for (int round = 0; round < 2; ++round) {
    for (const auto& b : bad) {
      ss.take(testing::mediaMessage(b.type, b.body), t0);
      sent.push_back(b.body);
      EXPECT_EQ(kept(*buf, 9), kVideoConfig) << b.name;
      EXPECT_EQ(kept(*buf, 8), kAudioConfig) << b.name;
    }
  }
  auto fresh = buf->newCursor("reconnect", kTrackAll);
  std::vector<V> again;
  for (const RawMedia& m : buf->headersFor(*fresh)) again.emplace_back(m.body.span().begin(), m.body.span().end());
  EXPECT_EQ(again, (std::vector<V>{kVideoConfig, kAudioConfig})) << "what a reconnect sends first";
  ASSERT_EQ(ss.tracks().size(), 1u);
  EXPECT_EQ(ss.tracks()[0].codec, "H.264");
  EXPECT_EQ(ss.tracks()[0].width, 640);
  EXPECT_EQ(ss.tracks()[0].height, 360);

  // Byte for byte, in order, to whoever reads the stream.
  std::vector<V> got;
  for (auto p = reader->head(); p.found; reader->advance(), p = reader->head()) {
    const Body body = p.p.msg.body.span();
    got.emplace_back(body.begin(), body.end());
  }
  EXPECT_EQ(got, sent);

  // Why, once per track, with the stream's bytes escaped.
  const auto lines = log.lines();
  const auto said = [&](std::string_view start) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_EQ(said("main: video track 0 sent a configuration that doesn't parse (unknown video codec "
                 "\"\\x1bx\\xff\\n\"); it goes out as it came, and reconnects keep the last good one"),
            1);
  EXPECT_EQ(said("main: audio track 0 sent a configuration that doesn't parse (AudioSpecificConfig: truncated)"), 1);
  for (const auto& l : lines) {
    EXPECT_FALSE(std::any_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) << l;
  }
}

// A configuration that parses replaces the one kept before it.
TEST(Session, AGoodConfigurationReplacesTheKeptOne) {
  auto buf = std::make_shared<Buffer>(Buffer::Options{});
  Session ss("main", buf, false, nullptr);
  ss.take(testing::mediaMessage(9, kVideoConfig), t0);
  V next = kVideoConfig;
  next[7] = 0xE0;  // another constraint set
  ss.take(testing::mediaMessage(9, next), t0);
  EXPECT_EQ(kept(*buf, 9), next);
}

}  // namespace
}  // namespace lagwell::relay
