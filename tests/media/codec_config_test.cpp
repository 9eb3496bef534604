/*
 * Checks which RTMP audio and video bodies checkConfig lets through and pins the exact words of
 * its refusals. The inputs are packet headers joined by cat to one H.264 or H.265 record, or short
 * byte lists written out in place. One table goes through the verdicts: a sequence start has to
 * parse, while a body that is no sequence start, or one of a codec that isn't read here, passes. A
 * second test then feeds shortened bodies for what they might make the parser read, and ignores
 * the verdict.
 */
#include "media/codec_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp/message.h"

namespace lagwell::relay {
namespace {

using V = std::vector<uint8_t>;

// Takes head by value, so a braced header or a temporary becomes the result itself and a named
// vector passed in stays unchanged. Calls nest: the H.265 cases put a packet header before a
// record that cat has just built from a cut header and a new array list.
V cat(V head, const V& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// One SPS (baseline, 4 bytes) and one PPS (2 bytes), NAL lengths of 4.
const V kAvcRecord = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
// A VPS, an SPS and a PPS, each one made-up NAL unit of its type.
const V kHevcRecord =
    cat({1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5D, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 3},
        {0xA0, 0, 1, 0, 3, 0x40, 0x01, 0x0C, 0xA1, 0, 1, 0, 3, 0x42, 0x01, 0x01, 0xA2, 0, 1, 0, 3, 0x44, 0x01, 0xC1});

// One body and its verdict. The body is the whole RTMP payload with its packet header, not the
// bare record, and type says whether it is read as audio or as video. A non-null err is the
// complete message, not a part of it.
struct Case {
  const char* name;
  uint8_t type;
  V body;
  const char* err;  // nullptr: kept
};

// A null err covers three outcomes: the record parsed, the packet is no sequence start (a key
// frame, metadata), or its codec isn't looked into (VP9, Opus). A legacy codec id that has no
// sequence header, such as 2, and an unknown fourcc are refused instead of passed on.
TEST(CodecConfig, OnlyConfigurationsThatParseAreKept) {
  // Lengths in the messages count from different places. The truncated avcC has 7 bytes, 5 of them
  // header, so its record is "truncated at 2 bytes"; a body too short for its own header is
  // counted whole. Other numbers come from the bytes: SPS length 0x10 0x00 is 4096, version 0xDE
  // is 222, and 0x16 0x90 splits into object type 00010 and rate index 1101, which is 13. The
  // H.265 cases keep the first 22 bytes of kHevcRecord because byte 23 is the array count, which
  // they write anew.
  const Case cases[] = {
      {"legacy H.264", rtmp::kTypeVideo, cat({0x17, 0, 0, 0, 0}, kAvcRecord), nullptr},
      {"enhanced H.264", rtmp::kTypeVideo, cat({0x90, 'a', 'v', 'c', '1'}, kAvcRecord), nullptr},
      {"multitrack H.264", rtmp::kTypeVideo, cat({0x96, 0x00, 'a', 'v', 'c', '1', 1}, kAvcRecord), nullptr},
      {"enhanced H.265", rtmp::kTypeVideo, cat({0x90, 'h', 'v', 'c', '1'}, kHevcRecord), nullptr},
      {"VP9, not read here", rtmp::kTypeVideo, {0x90, 'v', 'p', '0', '9', 1, 0, 0, 0}, nullptr},
      {"a key frame", rtmp::kTypeVideo, {0x17, 1, 0, 0, 0, 0, 0, 0, 1, 0x65}, nullptr},
      {"video metadata", rtmp::kTypeVideo, {0x94, 'a', 'v', 'c', '1', 2, 0, 9, 'c', 'o', 'l', 'o', 'r'}, nullptr},
      {"legacy AAC", rtmp::kTypeAudio, {0xAF, 0, 0x12, 0x10}, nullptr},
      {"enhanced AAC", rtmp::kTypeAudio, {0x90, 'm', 'p', '4', 'a', 0x12, 0x10}, nullptr},
      {"multitrack AAC", rtmp::kTypeAudio, {0x95, 0x00, 'm', 'p', '4', 'a', 1, 0x12, 0x10}, nullptr},
      {"an AAC frame", rtmp::kTypeAudio, {0xAF, 1, 0x21, 0x00}, nullptr},
      {"Opus, not read here", rtmp::kTypeAudio, {0x90, 'O', 'p', 'u', 's', 'O', 'p', 'u', 's', 'H'}, nullptr},

      {"truncated avcC",
       rtmp::kTypeVideo,
       {0x17, 0, 0, 0, 0, 1, 0x42},
       "AVCDecoderConfigurationRecord: truncated at 2 bytes"},
      {"avcC of version 0", rtmp::kTypeVideo, cat({0x17, 0, 0, 0, 0, 0}, V(kAvcRecord.begin() + 1, kAvcRecord.end())),
       "AVCDecoderConfigurationRecord: version 0, not 1"},
      {"an SPS past the end",
       rtmp::kTypeVideo,
       {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x10, 0, 0x67, 0x42},
       "AVCDecoderConfigurationRecord: an SPS of 4096 bytes runs past the end"},
      {"a PPS past the end",
       rtmp::kTypeVideo,
       {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 9, 0x68},
       "AVCDecoderConfigurationRecord: a PPS of 9 bytes runs past the end"},
      {"no SPS",
       rtmp::kTypeVideo,
       {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0},
       "AVCDecoderConfigurationRecord: no SPS"},
      {"a PPS where the SPS belongs",
       rtmp::kTypeVideo,
       {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 2, 0x68, 0xCE, 0},
       "AVCDecoderConfigurationRecord: SPS 1 is no SPS NAL unit"},
      {"legacy id 7 with noise",
       rtmp::kTypeVideo,
       {0x17, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x37, 0x00},
       "AVCDecoderConfigurationRecord: version 222, not 1"},
      {"legacy id 7, nothing after the header", rtmp::kTypeVideo, {0x07, 0}, "sequence start: truncated at 2 bytes"},
      {"legacy id 2", rtmp::kTypeVideo, {0x12, 0, 0x55, 0x55, 0x55, 0x55}, "legacy codec id 2 has no sequence header"},
      {"an unknown fourcc", rtmp::kTypeVideo, {0x90, 0x1B, '[', '2', 'J', 1, 2, 3}, "unknown video codec \"\\x1b[2J\""},
      {"a short enhanced header", rtmp::kTypeVideo, {0x90, 'a', 'v'}, "sequence start: truncated at 3 bytes"},
      {"several tracks at once", rtmp::kTypeVideo, cat({0x96, 0x10, 'a', 'v', 'c', '1', 0, 0, 0, 20}, kAvcRecord),
       "a sequence start for several tracks at once"},
      {"truncated hvcC",
       rtmp::kTypeVideo,
       {0x90, 'h', 'v', 'c', '1', 1, 1, 0x60},
       "HEVCDecoderConfigurationRecord: truncated at 3 bytes"},
      {"hvcC of version 0", rtmp::kTypeVideo,
       cat({0x90, 'h', 'v', 'c', '1', 0}, V(kHevcRecord.begin() + 1, kHevcRecord.end())),
       "HEVCDecoderConfigurationRecord: version 0, not 1"},
      {"hvcC without an SPS", rtmp::kTypeVideo,
       cat({0x90, 'h', 'v', 'c', '1'},
           cat(V(kHevcRecord.begin(), kHevcRecord.begin() + 22), {1, 0xA0, 0, 1, 0, 3, 0x40, 0x01, 0x0C})),
       "HEVCDecoderConfigurationRecord: no SPS"},
      {"an hvcC array past the end", rtmp::kTypeVideo,
       cat({0x90, 'h', 'v', 'c', '1'},
           cat(V(kHevcRecord.begin(), kHevcRecord.begin() + 22), {2, 0xA1, 0, 1, 0, 3, 0x42, 0x01, 0x01})),
       "HEVCDecoderConfigurationRecord: NAL unit array 2 runs past the end"},
      {"a NAL unit of another type", rtmp::kTypeVideo,
       cat({0x90, 'h', 'v', 'c', '1'},
           cat(V(kHevcRecord.begin(), kHevcRecord.begin() + 22), {1, 0xA1, 0, 1, 0, 3, 0x40, 0x01, 0x0C})),
       "HEVCDecoderConfigurationRecord: a NAL unit that isn't of its array's type 33"},
      {"av1C of another version",
       rtmp::kTypeVideo,
       {0x90, 'a', 'v', '0', '1', 0x80, 0, 0, 0, 0x0A, 0},
       "av1C: not an AV1 config record"},
      {"an AV1 OBU past the end",
       rtmp::kTypeVideo,
       {0x90, 'a', 'v', '0', '1', 0x81, 0, 0, 0, 0x0A, 5, 0},
       "av1C: AV1 config OBUs: OBU runs past the end"},
      {"an empty AudioSpecificConfig", rtmp::kTypeAudio, {0xAF, 0}, "AudioSpecificConfig: truncated at 0 bytes"},
      {"AAC object type 0", rtmp::kTypeAudio, {0xAF, 0, 0x00, 0x10}, "AudioSpecificConfig: audio object type 0"},
      {"a reserved AAC rate",
       rtmp::kTypeAudio,
       {0xAF, 0, 0x16, 0x90},
       "AudioSpecificConfig: reserved sampling frequency index 13"},
      {"an explicit AAC rate cut short",
       rtmp::kTypeAudio,
       {0x90, 'm', 'p', '4', 'a', 0x17, 0x80, 0x01},
       "AudioSpecificConfig: truncated"},
      {"a short enhanced AAC",
       rtmp::kTypeAudio,
       {0x90, 'm', 'p', '4', 'a', 0x12},
       "AudioSpecificConfig: truncated at 1 bytes"},
      {"an unknown audio fourcc", rtmp::kTypeAudio, {0x90, 'x', 'x', 'x', 'x', 1, 2}, "unknown audio codec \"xxxx\""},
  };
  for (const auto& c : cases) {
    const Status st = checkConfig(c.type, Body(c.body));
    if (c.err == nullptr) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() isn't
      // asked of a status that is ok.
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      // Has to stop here on an unexpected success, since the next line reads error(). It ends the
      // whole test, so the cases after it don't run; the accepted cases above use EXPECT and go
      // on.
      ASSERT_FALSE(st.ok()) << c.name;
      // Compares the full text, so rewording a message in the parser means changing it here too.
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

// Every cut of a record reads within its bytes, whatever it answers.
TEST(CodecConfig, CutRecordsNeverReadPastTheirEnd) {
  // The AAC body has rate index 15 (0x17 0x80 is 00010 1111 and then the first bits of the rate),
  // so some cuts fall inside the 24-bit written-out rate. The two video records bring in cuts
  // inside length fields and inside NAL units.
  for (const V& body : {cat({0x17, 0, 0, 0, 0}, kAvcRecord), cat({0x90, 'h', 'v', 'c', '1'}, kHevcRecord),
                        V{0x90, 'm', 'p', '4', 'a', 0x17, 0x80, 0x01, 0x02, 0x03, 0x10}}) {
    // Runs from the empty body to one byte short of the whole; the full H.264 and H.265 bodies are
    // in the table above.
    for (size_t cut = 0; cut < body.size(); ++cut) {
      // Copied into a vector of its own, so the bytes after the cut aren't there to be read. With
      // a shorter view of body, a read past the end would land on valid memory and a memory
      // checker would see nothing. Each part goes in as video and as audio, so both parsers also
      // meet bytes meant for the other.
      const V part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
      (void)checkConfig(rtmp::kTypeVideo, Body(part));
      (void)checkConfig(rtmp::kTypeAudio, Body(part));
    }
  }
}

}  // namespace
}  // namespace lagwell::relay
