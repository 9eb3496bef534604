/*
 * Pins byte by byte how RTMP media bodies are classified, read and rewritten between the legacy,
 * enhanced and multitrack forms. Most tests are tables of a packet and the answer expected for it,
 * with mt and enh building the two newer headers and B, M and toV moving bytes in and out of the
 * shared buffers. The readers (kind, codec, packet type, composition time, payload offset) come
 * with short or empty bodies as well, which have to give a neutral answer. The rewriters either
 * give exact bytes or refuse with a fixed message. The last tests cover parameter sets put into
 * key frames, AAC silence made from a config, and the tag layout of FLV files.
 */
#include "media/flv.h"

#include <gtest/gtest.h>

#include <optional>

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using V = std::vector<uint8_t>;

SharedBytes B(const V& v) { return SharedBytes::from(v); }
// Copies the bytes out so that GoogleTest can compare them with == and print them when they
// differ.
V toV(const SharedBytes& b) { return V(b.data(), b.data() + b.size()); }

// Sets just the type and the body, the two things the classify table varies; other fields keep
// their defaults.
rtmp::RawMedia M(uint8_t type, const V& body) {
  rtmp::RawMedia m;
  m.type = type;
  m.body = B(body);
  return m;
}

// A one-track multitrack video packet: frame type, carried packet type, FourCC, track.
V mt(uint8_t frame, uint8_t pt, const char* cc, uint8_t track, const V& rest) {
  // The first byte holds the enhanced flag 0x80, the frame type in bits 4 to 6 and packet type 6
  // for multitrack: frame 1 gives 0x96, frame 2 gives 0xA6. In pt the low half is the carried
  // packet type and the high half the track layout, so 0x11 means coded frames of several tracks.
  // The payload starts at byte 7. The cast is needed because the shift yields an int, which braces
  // won't narrow.
  V v = {static_cast<uint8_t>(0x80 | (frame << 4) | 6),
         pt,
         uint8_t(cc[0]),
         uint8_t(cc[1]),
         uint8_t(cc[2]),
         uint8_t(cc[3]),
         track};
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}
// An enhanced single-track video packet.
V enh(uint8_t frame, uint8_t pt, const char* cc, const V& rest) {
  // The packet type sits in the low half of the first byte here, so enh(2, 3, ...) starts with
  // 0xA3 and the payload starts at byte 5. A composition time isn't added: where the form has one,
  // rest must begin with its three bytes.
  V v = {static_cast<uint8_t>(0x80 | (frame << 4) | pt), uint8_t(cc[0]), uint8_t(cc[1]), uint8_t(cc[2]),
         uint8_t(cc[3])};
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

TEST(Flv, Classify) {
  // Key needs both frame type 1 and a packet type that carries coded data (1 or 3), so 0x17 with
  // packet type 2, the end of a sequence, is a plain Frame. A legacy AAC header counts as Config
  // from 4 bytes on, while the enhanced one does with a single byte after its fourcc. Video too
  // short to hold a packet type falls back to Frame.
  const struct {
    uint8_t type;
    V body;
    Kind want;
  } cases[] = {
      {8, {0xAF, 0, 0x12, 0x10}, Kind::Config},  // AAC sequence header of 4 bytes
      {8, {0xAF, 0, 0x12}, Kind::Frame},         // ... of 3 bytes
      {8, {0xAF, 1, 0x21, 0x00}, Kind::Frame},
      {8, {0x90, 'm', 'p', '4', 'a', 0x12}, Kind::Config},
      {8, {0x94, 'O', 'p', 'u', 's'}, Kind::Config},  // multichannel config
      {8, {0x91, 'm', 'p', '4', 'a', 0x21}, Kind::Frame},
      {8, {0x95, 0x00, 'm', 'p', '4', 'a', 1, 0x12}, Kind::Config},
      {8, {0x95, 0x01, 'm', 'p', '4', 'a', 1, 0x21}, Kind::Frame},
      {8, {0x2F, 0}, Kind::Frame},
      {18, {2, 0, 1}, Kind::Config},
      {9, {0x17, 0, 0, 0, 0, 1}, Kind::Config},
      {9, {0x17, 1, 0, 0, 0, 1}, Kind::Key},
      {9, {0x27, 1, 0, 0, 0, 1}, Kind::Frame},
      {9, {0x17, 2, 0, 0, 0}, Kind::Frame},
      {9, {0x17}, Kind::Frame},
      {9, {}, Kind::Frame},
      {9, enh(1, 1, "hvc1", {0, 0, 0, 1}), Kind::Key},
      {9, enh(1, 3, "hvc1", {1}), Kind::Key},
      {9, enh(2, 3, "hvc1", {1}), Kind::Frame},
      {9, enh(1, 0, "hvc1", {1}), Kind::Config},
      {9, enh(1, 4, "hvc1", {1}), Kind::Config},
      {9, enh(1, 5, "hvc1", {1}), Kind::Config},
      {9, enh(1, 2, "hvc1", {}), Kind::Frame},
      {9, mt(1, 1, "avc1", 1, {0, 0, 0, 1}), Kind::Key},
      {9, mt(2, 1, "avc1", 1, {0, 0, 0, 1}), Kind::Frame},
      {9, mt(1, 0, "avc1", 0, {1}), Kind::Config},
      {9, mt(1, 0x11, "avc1", 0, {1}), Kind::Key},  // several tracks: the carried type still decides
  };
  for (const auto& c : cases) {
    // The cast makes the type print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(classify(M(c.type, c.body)), c.want) << int(c.type) << " " << c.body.size();
  }
}

// Legacy video keeps its codec id in the low half of the first byte (0x17 is 7), legacy audio its
// format in the high half (0xAF is 10, AAC; 0x2F is 2). Enhanced and multitrack packets give their
// fourcc as it stands, and an empty body gives "?".
TEST(Flv, CodecNames) {
  // The buffer made by B is a temporary that lives to the end of the full expression, so its span
  // is good for the call. Storing such a span in a variable first would leave it dangling.
  EXPECT_EQ(videoCodec(B(mt(1, 1, "hvc1", 0, {})).span()), "hvc1");
  EXPECT_EQ(videoCodec(B(enh(1, 1, "av01", {})).span()), "av01");
  EXPECT_EQ(videoCodec(B({0x17, 1}).span()), "legacy id 7");
  EXPECT_EQ(videoCodec(Body()), "?");
  EXPECT_EQ(audioCodec(B({0x95, 0, 'O', 'p', 'u', 's', 1}).span()), "Opus");
  EXPECT_EQ(audioCodec(B({0x90, 'f', 'L', 'a', 'C'}).span()), "fLaC");
  EXPECT_EQ(audioCodec(B({0xAF, 1}).span()), "AAC");
  EXPECT_EQ(audioCodec(B({0x2F, 1}).span()), "legacy format 2");
  EXPECT_EQ(audioCodec(Body()), "?");
}

TEST(Flv, PacketTypeTests) {
  // At most one of the three answers is true in a row, and bodies too short to hold a packet type
  // get three times false. For multitrack the type comes from the second byte, not from the 6 in
  // the first.
  const struct {
    V body;
    bool start, coded, metadata;
  } cases[] = {
      {{0x17, 0, 0, 0, 0}, true, false, false},
      {{0x17, 1, 0, 0, 0}, false, true, false},
      {enh(1, 0, "hvc1", {}), true, false, false},
      {enh(1, 3, "hvc1", {}), false, true, false},
      {enh(1, 4, "hvc1", {}), false, false, true},
      {mt(1, 0, "avc1", 1, {}), true, false, false},
      {mt(1, 1, "avc1", 1, {}), false, true, false},
      {mt(1, 4, "avc1", 1, {}), false, false, true},
      {{}, false, false, false},
      {{0x17}, false, false, false},
  };
  for (const auto& c : cases) {
    const Body b(c.body);
    EXPECT_EQ(isSequenceStart(b), c.start) << c.body.size();
    EXPECT_EQ(isCodedFrame(b), c.coded) << c.body.size();
    EXPECT_EQ(isVideoMetadata(b), c.metadata) << c.body.size();
  }
}

// How much later than decoded a frame is shown: signed, in milliseconds,
// where each form keeps it; none in forms that carry none.
TEST(Flv, CompositionTime) {
  using std::chrono::milliseconds;
  // The offset is a signed 24-bit number: 0xFFFFF6 is 16777206, less 16777216 gives -10, and
  // 0x00012C is 300. AV1 has no such field, so the 0, 0, 80 in its row are frame data and the
  // answer is 0. A packet of several tracks has no single offset, and a cut one has no whole
  // offset; both give 0 too.
  const struct {
    V body;
    milliseconds want;
  } cases[] = {
      {{0x27, 1, 0, 0, 80, 0xAA}, milliseconds(80)},
      {{0x27, 1, 0xFF, 0xFF, 0xF6, 0xAA}, milliseconds(-10)},
      {{0x17, 0, 0, 0, 80}, milliseconds(0)},  // a sequence header
      {enh(2, 1, "hvc1", {0, 1, 0x2C, 0xBB}), milliseconds(300)},
      {enh(2, 3, "hvc1", {0xBB}), milliseconds(0)},  // coded frames without the offset
      {enh(2, 1, "av01", {0, 0, 80}), milliseconds(0)},
      {mt(2, 1, "avc1", 0, {0, 0, 40, 0xBB}), milliseconds(40)},
      {mt(2, 0x11, "avc1", 0, {0, 0, 40, 0xBB}), milliseconds(0)},  // several tracks: not one offset
      {{0x27, 1, 0}, milliseconds(0)},
      {{}, milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(compositionTime(Body(c.body)), c.want) << c.body.size();
}

// A frame given another offset keeps the rest of its bytes and reads back
// with the new one; a form without an offset gains one when it must.
TEST(Flv, WithCompositionTime) {
  using std::chrono::milliseconds;
  // H.265 of packet type 3 has no room for an offset, so setting 40 ms turns 0xA3 into 0xA1 and
  // puts 0, 0, 40 after the fourcc; setting 0 leaves it as it is. AV1 can't hold an offset, so it
  // takes only 0. The multitrack row is refused even though it already carries the 40 ms asked
  // for.
  const struct {
    V body;
    milliseconds set;
    std::optional<V> want;  // none: refused
  } cases[] = {
      {{0x27, 1, 0, 0, 80, 0xAA}, milliseconds(-10), V{0x27, 1, 0xFF, 0xFF, 0xF6, 0xAA}},
      {enh(2, 1, "hvc1", {0, 1, 0x2C, 0xBB}), milliseconds(40), enh(2, 1, "hvc1", {0, 0, 40, 0xBB})},
      {enh(2, 3, "hvc1", {0xBB}), milliseconds(40), enh(2, 1, "hvc1", {0, 0, 40, 0xBB})},
      {enh(2, 3, "hvc1", {0xBB}), milliseconds(0), enh(2, 3, "hvc1", {0xBB})},
      {enh(2, 1, "av01", {0xBB}), milliseconds(0), enh(2, 1, "av01", {0xBB})},
      {enh(2, 1, "av01", {0xBB}), milliseconds(40), std::nullopt},
      {mt(2, 1, "avc1", 0, {0, 0, 40, 0xBB}), milliseconds(40), std::nullopt},
      {{0x17, 0, 0, 0, 0}, milliseconds(40), std::nullopt},  // a sequence header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    auto got = withCompositionTime(SharedBytes::copyOf(std::span(c.body)), c.set);
    // Also fails when a refusal was expected and the call succeeded, so the message has to check
    // ok() before it asks for error().
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message());
    if (!c.want) continue;
    EXPECT_EQ(V(got->span().begin(), got->span().end()), *c.want);
    // Reads the offset back through compositionTime, so the writer and the reader have to agree on
    // where each form keeps it.
    EXPECT_EQ(compositionTime(got->span()), c.set);
  }
}

TEST(Flv, SingleTrackForms) {
  // Unwrapping drops the inner type byte and the track number. H.264 goes all the way to legacy:
  // 0x96 with carried type 1 becomes 0x17, 1 and the same offset. H.265 stays enhanced, with the
  // carried type 3 moved into the first byte: 0xA3. The six-byte packet ends before its track
  // number and gets the same refusal as several tracks.
  const struct {
    const char* name;
    V in;
    V want;  // empty with err set: an error
    const char* err;
  } cases[] = {
      {"avc key frame becomes legacy",
       mt(1, 1, "avc1", 1, {0, 0, 5, 0xAA, 0xBB}),
       {0x17, 1, 0, 0, 5, 0xAA, 0xBB},
       nullptr},
      {"hevc stays enhanced", mt(2, 3, "hvc1", 1, {0xCC}), {0xA3, 'h', 'v', 'c', '1', 0xCC}, nullptr},
      {"single track passes", {0x17, 1, 0, 0, 0, 9}, {0x17, 1, 0, 0, 0, 9}, nullptr},
      {"several tracks", mt(1, 0x11, "avc1", 1, {0}), {}, "video packet carries several tracks"},
      {"six bytes", {0x96, 1, 'a', 'v', 'c', '1'}, {}, "video packet carries several tracks"},
  };
  for (const auto& c : cases) {
    auto got = single(B(c.in));
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      // A refused row has an empty want, which must not be compared with anything.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(toV(*got), c.want) << c.name;
  }
  auto same = B({0x17, 1, 0, 0, 0, 9});
  // Equal bytes wouldn't show a needless copy, so this asks whether both handles share one buffer.
  EXPECT_TRUE(single(same)->sharesWithForTest(same)) << "nothing to convert, nothing copied";

  // Audio keeps the enhanced form even for AAC: the carried type 1 moves into the first byte (0x95
  // becomes 0x91), and the second byte and the track number go.
  auto audio = singleAudio(B({0x95, 0x01, 'm', 'p', '4', 'a', 1, 0x21, 0x00}));
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(toV(*audio), (V{0x91, 'm', 'p', '4', 'a', 0x21, 0x00}));
  EXPECT_EQ(singleAudio(B({0x95, 0x11, 'm', 'p', '4', 'a', 1, 0x21})).error().message(),
            "audio packet carries several tracks");
  EXPECT_EQ(toV(*singleAudio(B({0xAF, 1, 0x21}))), (V{0xAF, 1, 0x21}));
}

TEST(Flv, LegacyAVC) {
  // The legacy header always has three offset bytes after the packet type. They are copied from a
  // type 1 packet that has them and are zero otherwise, so a lone 0xAA stays payload. Packet type
  // 3 becomes legacy type 1 with offset 0, and the end of a sequence loses whatever followed it.
  const struct {
    V in;
    V want;
  } cases[] = {
      {enh(1, 0, "avc1", {0x01, 0x64}), {0x17, 0, 0, 0, 0, 0x01, 0x64}},
      {enh(1, 1, "avc1", {0, 0, 7, 0xAA}), {0x17, 1, 0, 0, 7, 0xAA}},
      {enh(2, 1, "avc1", {0xAA}), {0x27, 1, 0, 0, 0, 0xAA}},  // too short for a composition time
      {enh(1, 2, "avc1", {9, 9}), {0x17, 2, 0, 0, 0}},
      {enh(2, 3, "avc1", {0xAA}), {0x27, 1, 0, 0, 0, 0xAA}},
  };
  for (const auto& c : cases) {
    auto got = legacyAVC(Body(c.in));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(toV(*got), c.want);
  }
  // Metadata (packet type 4) has no counterpart among the legacy packet types 0, 1 and 2, so it is
  // an error and not an empty packet.
  EXPECT_EQ(legacyAVC(Body(enh(1, 4, "avc1", {}))).error().message(), "no classic H.264 form");
}

TEST(Flv, Enhanced) {
  // The way back from legacy: the frame type stays, the codec id becomes a fourcc, and the three
  // offset bytes survive only with coded frames. A sequence header drops them, so 0x1C, 0 and
  // three zeros become 0x90 and "hvc1". Input that is already enhanced comes back with the same
  // bytes, unless it is too short for its fourcc.
  const struct {
    V in;
    V want;
    const char* err;
  } cases[] = {
      {{0x1C, 0, 0, 0, 0, 0xEE}, {0x90, 'h', 'v', 'c', '1', 0xEE}, nullptr},
      {{0x17, 1, 0, 0, 3, 0xAA}, {0x91, 'a', 'v', 'c', '1', 0, 0, 3, 0xAA}, nullptr},
      {{0x27, 2, 0, 0, 0}, {0xA2, 'a', 'v', 'c', '1'}, nullptr},
      {enh(1, 1, "av01", {1}), enh(1, 1, "av01", {1}), nullptr},
      {{}, {}, "empty video packet"},
      {{0x91, 'a', 'v'}, {}, "short video packet"},
      {{0x12, 1, 0, 0, 0}, {}, "can't convert video packet (legacy id 2)"},
      {{0x17, 4, 0, 0, 0}, {}, "can't convert video packet (legacy id 7)"},
  };
  for (const auto& c : cases) {
    auto got = enhanced(B(c.in));
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(toV(*got), c.want);
    }
  }
}

TEST(Flv, Reframe) {
  // A legacy H.264 key frame with one payload byte; each row asks for it in the packet form of
  // another stream.
  const V clipKey = {0x17, 1, 0, 0, 0, 0xAA};
  // The form, the fourcc and the track number come from like, but the frame type stays the clip's:
  // enh(2, ...) is an inter frame, yet the result starts with 0x91, a key frame. Only the wrapping
  // can change, not the coded picture, so a stream of another codec is refused in each of the
  // three forms.
  const struct {
    const char* name;
    V like;
    V want;
    const char* err;
  } cases[] = {
      {"multitrack avc track 1",
       mt(1, 1, "avc1", 1, {0, 0, 0}),
       {0x96, 1, 'a', 'v', 'c', '1', 1, 0, 0, 0, 0xAA},
       nullptr},
      {"multitrack hevc", mt(1, 1, "hvc1", 2, {}), {}, "clip codec doesn't match track 2 (hvc1)"},
      {"enhanced avc", enh(2, 1, "avc1", {}), {0x91, 'a', 'v', 'c', '1', 0, 0, 0, 0xAA}, nullptr},
      {"enhanced hevc", enh(2, 1, "hvc1", {}), {}, "clip codec doesn't match the track (hvc1)"},
      {"legacy avc", {0x27, 1, 0, 0, 0}, clipKey, nullptr},
      {"legacy hevc", {0x2C, 1, 0, 0, 0}, {}, "clip codec doesn't match the track"},
  };
  for (const auto& c : cases) {
    auto got = reframe(B(clipKey), Body(c.like));
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(toV(*got), c.want) << c.name;
    }
  }
}

// avcC with one SPS (3 bytes) and one PPS (2 bytes), NAL length size 4.
V avcRecord() { return {1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 3, 0x67, 0x64, 0x28, 1, 0, 2, 0x68, 0xEE}; }

TEST(Flv, ParamSetsAndInband) {
  V config = {0x17, 0, 0, 0, 0};
  const V rec = avcRecord();
  config.insert(config.end(), rec.begin(), rec.end());
  // The length size is the low two bits of 0xFF plus one, so 4. The sets come out with the SPS
  // before the PPS, the order in which inband writes them.
  const ParamSets ps = paramSets(Body(config));
  ASSERT_TRUE(ps.found);
  EXPECT_EQ(ps.nalLengthSize, 4);
  ASSERT_EQ(ps.sets.size(), 2u);
  EXPECT_EQ(ps.sets[0], (V{0x67, 0x64, 0x28}));
  EXPECT_EQ(ps.sets[1], (V{0x68, 0xEE}));

  const V key = {0x17, 1, 0, 0, 0, 0, 0, 0, 1, 0x65};
  // The sets go between the 5-byte header and the frame's own NAL units, each behind a length of 4
  // bytes like the units after it: 0, 0, 0, 3 before the SPS and 0, 0, 0, 2 before the PPS.
  EXPECT_EQ(toV(inband(B(key), Body(config))),
            (V{0x17, 1, 0, 0, 0, 0, 0, 0, 3, 0x67, 0x64, 0x28, 0, 0, 0, 2, 0x68, 0xEE, 0, 0, 0, 1, 0x65}));
  const V mtKey = mt(1, 1, "avc1", 1, {0, 0, 0, 0, 0, 0, 1, 0x65});
  const auto got = toV(inband(B(mtKey), Body(config)));
  // The first 10 bytes, 7 of multitrack header and 3 of composition time, have to stay in front of
  // the inserted sets.
  EXPECT_EQ(V(got.begin(), got.begin() + 10), V(mtKey.begin(), mtKey.begin() + 10));
  EXPECT_EQ(got.size(), mtKey.size() + 4 + 3 + 4 + 2);

  // Damaged records give nothing, and the key goes unchanged.
  for (size_t cut = 6; cut < config.size(); ++cut) {
    // All or nothing: a cut at 16 still holds the whole SPS but not the PPS count, and even then
    // nothing is found. A key frame thus never gets half of its sets.
    EXPECT_FALSE(paramSets(Body(config.data(), cut)).found) << cut;
    EXPECT_EQ(toV(inband(B(key), Body(config.data(), cut))), key) << cut;
  }
  // The low five bits of 0xE0 are the SPS count, here 0, so the record is complete and still has
  // nothing to offer.
  V noSets = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x28, 0xFF, 0xE0, 0};
  EXPECT_FALSE(paramSets(Body(noSets)).found);
}

TEST(Flv, VideoLayout) {
  // The offset is where the payload starts: 7 bytes of multitrack header plus 3 of composition
  // time make 10, enhanced H.265 has 5 plus 3, and a sequence header has no composition time to
  // skip. It may equal the size, as in the 8-byte H.265 row with no payload. A body that ends
  // sooner gives 0 and no codec, while AV1 gives a real offset with an empty codec, so the two
  // fields have to be read separately.
  const struct {
    V body;
    size_t offset;
    const char* codec;
  } cases[] = {
      {mt(1, 1, "avc1", 0, {0, 0, 0, 9}), 10, "avc"},
      {mt(1, 0, "hvc1", 0, {9}), 7, "hevc"},
      {mt(1, 0, "av01", 0, {9}), 7, ""},
      {mt(1, 1, "avc1", 0, {0}), 0, ""},  // shorter than its offset
      {enh(1, 1, "hvc1", {0, 0, 0}), 8, "hevc"},
      {enh(1, 0, "avc1", {9}), 5, "avc"},
      {{0x17, 0, 0, 0, 0, 9}, 5, "avc"},
      {{0x1C, 1, 0, 0, 0, 9}, 5, "hevc"},
      {{0x17, 0, 0}, 0, ""},
  };
  for (const auto& c : cases) {
    const auto l = videoLayout(Body(c.body));
    EXPECT_EQ(l.offset, c.offset) << c.body.size();
    EXPECT_EQ(l.codec, c.codec) << c.body.size();
  }
}

TEST(Flv, ParseAAC) {
  // The prefix is the sequence header's own header switched to coded frames: 0xAF, 0 becomes 0xAF,
  // 1, and track 3 stays track 3. An AAC-LC frame has 1024 samples, so at 44100 Hz it lasts
  // 23219954 ns, rounded down, and at 48000 Hz 21333333 ns. A written-out rate, another object
  // type, six channels and other codecs are not found.
  const struct {
    const char* name;
    V body;
    bool found;
    V prefix;
    size_t frameSize;
    Duration duration;
  } cases[] = {
      {"legacy 44.1 kHz stereo", {0xAF, 0, 0x12, 0x10}, true, {0xAF, 1}, 9, Duration(23219954)},
      {"multitrack 48 kHz stereo",
       {0x95, 0x00, 'm', 'p', '4', 'a', 3, 0x11, 0x90},
       true,
       {0x95, 0x01, 'm', 'p', '4', 'a', 3},
       9,
       Duration(21333333)},
      {"enhanced 48 kHz mono",
       {0x90, 'm', 'p', '4', 'a', 0x11, 0x88},
       true,
       {0x91, 'm', 'p', '4', 'a'},
       6,
       Duration(21333333)},
      {"explicit frequency", {0xAF, 0, 0x17, 0x90}, false, {}, 0, {}},
      {"not AAC-LC", {0xAF, 0, 0x0A, 0x10}, false, {}, 0, {}},
      {"six channels", {0xAF, 0, 0x12, 0x30}, false, {}, 0, {}},
      {"Opus", {0x90, 'O', 'p', 'u', 's', 0x11, 0x90}, false, {}, 0, {}},
      {"short", {0xAF, 0, 0x12}, false, {}, 0, {}},
  };
  for (const auto& c : cases) {
    const auto got = parseAAC(Body(c.body));
    EXPECT_EQ(got.found, c.found) << c.name;
    // The other fields are compared only for a config that was found.
    if (!c.found) continue;
    EXPECT_EQ(got.a.prefix, c.prefix) << c.name;
    EXPECT_EQ(got.a.frame.size(), c.frameSize) << c.name;
    EXPECT_EQ(got.a.duration, c.duration) << c.name;
    const auto s = toV(got.a.silence());
    EXPECT_EQ(s.size(), c.prefix.size() + c.frameSize) << c.name;
  }
}

// A recording and a delay-screen clip are FLV files ffmpeg reads: the
// timestamp's top byte goes after its lower three, and none is negative.
TEST(Flv, AppendTag) {
  // The 11 bytes are the type, a 3-byte size, the timestamp's lower three bytes, its top byte and
  // a 3-byte stream id. 1500 ms is 0x05DC, and 0x12345678 is written as 34 56 78 12. A time of -40
  // ms is written as 0.
  const struct {
    Duration at;
    V header;
  } cases[] = {
      {0ms, {9, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
      {1500ms, {9, 0, 0, 2, 0, 0x05, 0xDC, 0, 0, 0, 0}},
      {Duration(std::chrono::milliseconds(0x12345678)), {9, 0, 0, 2, 0x34, 0x56, 0x78, 0x12, 0, 0, 0}},
      {-40ms, {9, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Starts with a byte already in it, to show that the tag is added behind what is there.
    V out = {0xAA};
    const V body = {0x17, 0x01};
    appendTag(out, rtmp::kTypeVideo, c.at, body);
    V want = {0xAA};
    want.insert(want.end(), c.header.begin(), c.header.end());
    // The closing 4 bytes hold the size of the tag before them, 11 of header plus 2 of body,
    // without counting themselves.
    want.insert(want.end(), {0x17, 0x01, 0, 0, 0, 13});
    EXPECT_EQ(out, want) << c.at.count();
  }
}

}  // namespace
}  // namespace lagwell::relay
