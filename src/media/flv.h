// What the relay knows of FLV tag bodies: the legacy form, the Enhanced RTMP
// single-track form and the one-track multitrack form OBS uses for Enhanced
// Broadcasting. Inspection never fails (a body it does not understand gets a
// neutral answer); conversions return new bodies or an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "rtmp/message.h"

namespace lagwell::relay {

// The kind of a buffered packet.
enum class Kind : uint8_t {
  Frame = 0,   // audio frames, video inter frames, anything else
  Key = 1,     // a video key frame
  Config = 2,  // a sequence header or start, metadata, or a data message
};

using Body = std::span<const uint8_t>;

Kind classify(const rtmp::RawMedia& m);
// The track a media message belongs to: enhanced multitrack audio and video
// carry it in byte 6; everything else is track 0.
uint8_t messageTrack(const rtmp::RawMedia& m);
uint8_t videoTrack(Body b);
// A video body's packet type: enhanced, the one in byte 0 (byte 1's for a
// multitrack body); legacy, the AVC packet type in byte 1. 0 when too short.
uint8_t videoPacketType(Body b);
Kind classifyVideo(Body b);
std::string videoCodec(Body b);
std::string audioCodec(Body b);
bool isSequenceStart(Body b);
bool isCodedFrame(Body b);
bool isVideoMetadata(Body b);
// The key under which a codec configuration is remembered (the message type
// above the track), or -1 for a message that is no configuration.
int configKey(const rtmp::RawMedia& m);
// How much later than its decoding time a video frame is shown (B-frames).
Duration compositionTime(Body b);
// A single-track coded frame shown that much later than it is decoded;
// fails for a codec whose frames carry no such offset (unless it is 0).
Result<SharedBytes> withCompositionTime(const SharedBytes& b, Duration cts);

Result<SharedBytes> single(const SharedBytes& b);
Result<SharedBytes> singleAudio(const SharedBytes& b);
Result<SharedBytes> legacyAVC(Body b);
Result<SharedBytes> enhanced(const SharedBytes& b);
Result<SharedBytes> reframe(const SharedBytes& b, Body like);

struct VideoLayout {
  size_t offset = 0;
  std::string codec;  // "avc", "hevc" or empty
};
VideoLayout videoLayout(Body b);

struct ParamSets {
  std::vector<std::vector<uint8_t>> sets;
  int nalLengthSize = 0;
  bool found = false;
};
ParamSets paramSets(Body config);

SharedBytes inband(const SharedBytes& key, Body config);

// Appends one tag of an FLV file: its 11-byte header (type, body size,
// timestamp in milliseconds, stream 0), the body, and the size of both.
// A timestamp before zero is written as zero.
void appendTag(std::vector<uint8_t>& out, uint8_t type, Duration timestamp, Body body);

// Silent AAC to fill a track while the delay screen plays.
struct SilentAAC {
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> frame;
  Duration duration{};
  SharedBytes silence() const;
};
struct ParsedAAC {
  SilentAAC a;
  bool found = false;
};
ParsedAAC parseAAC(Body config);

inline constexpr int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
inline constexpr uint8_t kSilentMono[6] = {0x00, 0xC8, 0x00, 0x80, 0x23, 0x80};
inline constexpr uint8_t kSilentStereo[9] = {0x21, 0x00, 0x49, 0x90, 0x02, 0x19, 0x00, 0x23, 0x80};

}  // namespace lagwell::relay
