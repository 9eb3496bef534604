#include "relay/buffer.h"

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;

const MonoTime t0 = MonoTime(std::chrono::seconds(1'700'000'000));

RawMedia msg(uint8_t type, std::vector<uint8_t> body, Duration ts = 0s) {
  return testing::mediaMessage(type, std::move(body), ts);
}

// Legacy AVC and AAC bodies, and one-track multitrack video.
RawMedia key(Duration ts = 0s) { return msg(9, {0x17, 1, 0, 0, 0, 0xAA}, ts); }
RawMedia inter(Duration ts = 0s) { return msg(9, {0x27, 1, 0, 0, 0, 0xBB}, ts); }
RawMedia videoConfig(uint8_t tag = 0) { return msg(9, {0x17, 0, 0, 0, 0, tag}); }
RawMedia audio(Duration ts = 0s) { return msg(8, {0xAF, 1, 0x21}, ts); }
RawMedia audioConfig() { return msg(8, {0xAF, 0, 0x12, 0x10}); }
RawMedia data() { return msg(18, {2, 0, 10}); }
RawMedia mtVideo(uint8_t track, uint8_t packetType, uint8_t frameType, Duration ts = 0s) {
  return msg(9, {static_cast<uint8_t>(0x80 | (frameType << 4) | 6), packetType, 'a', 'v', 'c', '1', track, 0, 0, 0, 1},
             ts);
}

struct Fixture {
  Buffer b{Buffer::Options{}};
  void push(RawMedia m, Kind k, Duration at = 0s) { b.push(std::move(m), t0 + at, k); }
};

// Reads everything the cursor gives now.
std::vector<RawMedia> drain(Cursor& c) {
  std::vector<RawMedia> out;
  for (;;) {
    auto p = c.head();
    if (!p.found) return out;
    out.push_back(p.p.msg);
    c.advance();
  }
}

TEST(Buffer, WithoutCursorsKeepsOnlyHeaders) {
  Fixture f;
  f.push(data(), Kind::Config);
  f.push(videoConfig(1), Kind::Config);
  f.push(audioConfig(), Kind::Config);
  f.push(key(), Kind::Key);
  EXPECT_EQ(f.b.size().first, 0);
  auto c = f.b.newCursor("main", kTrackAll);
  EXPECT_EQ(f.b.headersFor(*c).size(), 3u);
  EXPECT_TRUE(drain(*c).empty());
  f.push(inter(), Kind::Frame);
  const auto got = drain(*c);
  ASSERT_EQ(got.size(), 1u);
}

TEST(Buffer, KeepsTheLatestHeaderPerKeyInFirstPlace) {
  Fixture f;
  f.push(videoConfig(1), Kind::Config);
  f.push(audioConfig(), Kind::Config);
  f.push(videoConfig(2), Kind::Config);  // same key: replaces the first in place
  auto c = f.b.newCursor("main", kTrackAll);
  auto h = f.b.headersFor(*c);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].body[5], 2);
  EXPECT_EQ(h[1].type, 8);
  f.push(mtVideo(1, 0, 1), Kind::Config);  // another track: kept beside
  f.push(mtVideo(0, 0, 1), Kind::Config);  // track 0 sequence start: the same key as the legacy one
  h = f.b.headersFor(*c);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].body[6], 0);
  EXPECT_EQ(h[2].body[6], 1);
}

TEST(Buffer, TrackFiltersChooseWhatACursorSees) {
  Fixture f;
  auto all = f.b.newCursor("all", kTrackAll);
  auto one = f.b.newCursor("one", 1);
  auto none = f.b.newCursor("none", kTrackNone);
  f.push(data(), Kind::Config);
  f.push(mtVideo(0, 0, 1), Kind::Config);
  f.push(mtVideo(1, 0, 1), Kind::Config);
  f.push(audioConfig(), Kind::Config);
  f.push(msg(8, {0x95, 0x00, 'm', 'p', '4', 'a', 1, 0x12}), Kind::Config);  // audio track 1
  f.push(mtVideo(0, 1, 1), Kind::Key);
  f.push(mtVideo(1, 1, 1), Kind::Key);
  f.push(audio(), Kind::Frame);

  EXPECT_EQ(drain(*all).size(), 8u);
  const auto got = drain(*one);
  ASSERT_EQ(got.size(), 5u);  // data, track 1 config, audio 0 config, track 1 key, audio 0
  EXPECT_EQ(got[0].type, 18);
  EXPECT_EQ(got[1].body[6], 1);
  EXPECT_EQ(got[2].type, 8);
  EXPECT_EQ(got[3].body[6], 1);
  EXPECT_EQ(got[4].type, 8);
  const auto h = f.b.headersFor(*one);
  EXPECT_EQ(h.size(), 3u);  // data, track 1 video, audio track 0
  EXPECT_TRUE(drain(*none).empty());
  EXPECT_TRUE(f.b.headersFor(*none).empty());
  // Its track is still being picked: it holds its place, and once picked it
  // reads the stream from its first packet.
  EXPECT_EQ(f.b.size().first, 3 + 4 * 11 + 4 + 8 + 3) << "a cursor without a track yet must keep the stream's start";
  none->setTrack(1);
  EXPECT_EQ(drain(*none).size(), 5u);
  EXPECT_EQ(f.b.size().first, 0);
}

TEST(Buffer, TrimsBehindTheSlowestCursor) {
  Fixture f;
  auto fast = f.b.newCursor("fast", kTrackAll);
  auto slow = f.b.newCursor("slow", kTrackAll);
  for (int i = 0; i < 5; ++i) f.push(inter(i * 1s), Kind::Frame, i * 1s);
  drain(*fast);
  EXPECT_EQ(f.b.size().first, 5 * 6);
  slow->head();
  slow->advance();
  slow->head();
  slow->advance();
  EXPECT_EQ(f.b.size(), std::make_pair(int64_t{3 * 6}, t0 + 2s));
  slow->close();
  EXPECT_EQ(f.b.size().first, 0);
}

TEST(Buffer, AdvanceAfterTheBufferMovedTheCursorConsumesNothing) {
  Buffer::Options o;
  o.maxLag = [] { return Duration(1s); };
  Buffer b(o);
  auto c = b.newCursor("main", kTrackAll);
  b.push(key(0s), t0, Kind::Key);
  ASSERT_TRUE(c->head().found);
  b.push(inter(1s), t0 + 1s, Kind::Frame);
  b.push(key(3s), t0 + 3s, Kind::Key);  // the packet the cursor looked at is now 3 s old: it is moved
  c->advance();                         // consumes nothing
  auto now = c->head();
  ASSERT_TRUE(now.found);
  EXPECT_EQ(now.p.msg.timestamp, 3s);
  c->advance();  // a head in between: this one counts
  EXPECT_FALSE(c->head().found);
}

TEST(Buffer, JumpsLandOnTheRightKeyFrame) {
  const struct {
    const char* name;
    KeyFrame which;
    std::optional<Duration> by;
    Duration want;
  } cases[] = {
      {"newest", KeyFrame::Newest, std::nullopt, 14s},
      {"first", KeyFrame::First, std::nullopt, 10s},
      {"by 13 s", KeyFrame::First, 13s, 12s},
      {"by 13 s, newest alike", KeyFrame::Newest, 13s, 12s},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto c = f.b.newCursor("main", kTrackAll);
    for (int s : {10, 11, 12, 13, 14, 15}) {
      if (s % 2 == 0) {
        f.push(key(s * 1s), Kind::Key, s * 1s);
      } else {
        f.push(inter(s * 1s), Kind::Frame, s * 1s);
      }
    }
    std::optional<MonoTime> by;
    if (tc.by) by = t0 + *tc.by;
    ASSERT_TRUE(c->skipTo(tc.which, by, Headers::Keep)) << tc.name;
    EXPECT_EQ(c->head().p.msg.timestamp, tc.want) << tc.name;
  }
  Fixture none;
  auto c = none.b.newCursor("main", kTrackAll);
  none.push(inter(), Kind::Frame);
  EXPECT_FALSE(c->skipTo(KeyFrame::Newest, std::nullopt, Headers::Keep));
  EXPECT_EQ(c->head().p.msg.body[0], 0x27) << "nothing moves without a key frame";
}

TEST(Buffer, JumpWidensToSameTimeAudioAndKeyFrames) {
  Fixture f;
  auto c = f.b.newCursor("main", kTrackAll);
  f.push(inter(1s), Kind::Frame);
  f.push(audio(2s), Kind::Frame);
  f.push(mtVideo(1, 1, 1, 2s), Kind::Key);
  f.push(mtVideo(0, 1, 1, 2s), Kind::Key);
  ASSERT_TRUE(c->skipTo(KeyFrame::Newest, std::nullopt, Headers::Keep));
  // Latest key frame is track 0's; the jump lands on the audio before both.
  EXPECT_EQ(c->head().p.msg.type, 8);
}

TEST(Buffer, HeadersPassedOverAreDeliveredFirst) {
  const struct {
    Headers passed;
    size_t want;  // packets read after the jump
  } cases[] = {{Headers::Keep, 4}, {Headers::Drop, 2}};
  for (const auto& tc : cases) {
    Fixture f;
    auto c = f.b.newCursor("main", kTrackAll);
    f.push(key(0s), Kind::Key);
    f.push(videoConfig(7), Kind::Config);
    f.push(data(), Kind::Config);
    f.push(key(1s), Kind::Key);
    f.push(inter(2s), Kind::Frame);
    ASSERT_TRUE(c->skipTo(KeyFrame::Newest, std::nullopt, tc.passed));
    const auto got = drain(*c);
    ASSERT_EQ(got.size(), tc.want);
    if (tc.passed == Headers::Keep) {
      EXPECT_EQ(got[0].body[5], 7);
      EXPECT_EQ(got[1].type, 18);
    }
    EXPECT_EQ(got[got.size() - 2].timestamp, 1s);
  }
}

// A dumped stretch: the cursor passes over what arrived before `t`, keeps the
// headers it passed, and lands on the first key frame from `t` on.
TEST(Buffer, SkipPastLandsOnTheFirstKeyFrameAfterTheStretch) {
  Fixture f;
  auto c = f.b.newCursor("main", kTrackAll);
  f.push(key(0s), Kind::Key, 0s);
  f.push(inter(1s), Kind::Frame, 1s);
  f.push(key(2s), Kind::Key, 2s);
  f.push(videoConfig(9), Kind::Config, 3s);
  f.push(audio(3s), Kind::Frame, 3s);
  f.push(inter(4s), Kind::Frame, 4s);
  EXPECT_FALSE(c->skipPast(t0 + 3s)) << "no key frame after the stretch yet";
  EXPECT_EQ(c->head().p.msg.timestamp, 0s) << "nothing moved";
  EXPECT_EQ(f.b.countSince(t0 + 3s), 3);
  f.push(key(5s), Kind::Key, 5s);
  ASSERT_TRUE(c->skipPast(t0 + 3s));
  const auto got = drain(*c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body[5], 9) << "the header passed over comes first";
  EXPECT_EQ(got[1].timestamp, 5s);

  // Audio only: nothing to wait for, the first packet from `t` on.
  Fixture sound;
  auto a = sound.b.newCursor("main", kTrackAll);
  for (int s = 0; s < 4; ++s) sound.push(audio(s * 1s), Kind::Frame, s * 1s);
  ASSERT_TRUE(a->skipPast(t0 + 2s));
  EXPECT_EQ(a->head().p.msg.timestamp, 2s);
  EXPECT_FALSE(a->skipPast(t0 + 9s)) << "nothing has arrived after it";
}

TEST(Buffer, FloorMovesACursorThatFellBehind) {
  testing::LogCapture log;
  Buffer::Options o;
  o.maxLag = [] { return Duration(70s); };
  Buffer b(o);
  auto slow = b.newCursor("main/twitch", kTrackAll);
  auto live = b.newCursor("main/youtube", kTrackAll);
  b.push(key(0s), t0, Kind::Key);
  b.push(inter(1s), t0 + 1s, Kind::Frame);
  drain(*live);
  b.push(key(60s), t0 + 60s, Kind::Key);
  drain(*live);
  EXPECT_EQ(slow->generation(), 0u);
  b.push(inter(71s), t0 + 71s, Kind::Frame);
  EXPECT_EQ(slow->generation(), 1u);
  EXPECT_EQ(slow->head().p.msg.timestamp, 60s);
  EXPECT_EQ(live->generation(), 0u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"main/twitch: fell more than 1m10s behind, jumped to the newest keyframe"});

  // No key frame to land on: the cursor goes to the end.
  Buffer noKeys(o);
  auto stuck = noKeys.newCursor("main", kTrackAll);
  noKeys.push(inter(0s), t0, Kind::Frame);
  noKeys.push(inter(71s), t0 + 71s, Kind::Frame);
  EXPECT_EQ(stuck->generation(), 1u);
  EXPECT_FALSE(stuck->head().found);
  noKeys.push(inter(72s), t0 + 72s, Kind::Frame);
  EXPECT_TRUE(stuck->head().found);
}

TEST(Buffer, CloseLetsCursorsDrainThenSayClosed) {
  Fixture f;
  auto c = f.b.newCursor("main", kTrackAll);
  f.push(key(), Kind::Key);
  f.b.close();
  EXPECT_TRUE(c->wake().take());
  auto p = c->head();
  EXPECT_TRUE(p.found);
  EXPECT_TRUE(p.closed);
  c->advance();
  p = c->head();
  EXPECT_FALSE(p.found);
  EXPECT_TRUE(p.closed);
}

// Pushes while held wake a reader once, at pokeHeld or when the hold ends;
// a wake-up lost here would stall a destination.
TEST(Buffer, HeldPushesWakeTheReaderOnceWhenPoked) {
  Fixture f;
  auto c = f.b.newCursor("main", kTrackAll);
  f.b.hold(true);
  f.push(key(), Kind::Key);
  f.push(audio(), Kind::Frame);
  EXPECT_FALSE(c->wake().take());
  f.b.pokeHeld();
  EXPECT_TRUE(c->wake().take());
  EXPECT_EQ(drain(*c).size(), 2u);

  f.push(inter(1s), Kind::Frame, 1s);
  EXPECT_FALSE(c->wake().take());
  f.b.hold(false);
  EXPECT_TRUE(c->wake().take());
  EXPECT_EQ(drain(*c).size(), 1u);

  f.push(inter(2s), Kind::Frame, 2s);
  EXPECT_TRUE(c->wake().take());
}

TEST(Buffer, LagIsTheAgeOfTheNextPacket) {
  Fixture f;
  auto c = f.b.newCursor("main", kTrackAll);
  EXPECT_EQ(c->lag(t0 + 5s), 0s);
  f.push(key(), Kind::Key, 1s);
  EXPECT_EQ(c->lag(t0 + 5s), 4s);
}

}  // namespace
}  // namespace lagwell::relay
