// The numbers of FLV tags and of their Enhanced RTMP forms, by name: what
// the first bytes of an audio or video body say, and the fourccs of the
// codecs an enhanced body names.
#pragma once

#include <cstdint>

namespace lagwell::relay {

// Tag types: the same numbers as the RTMP messages that carry the media.
inline constexpr uint8_t kFlvTagAudio = 8;
inline constexpr uint8_t kFlvTagVideo = 9;
inline constexpr uint8_t kFlvTagScript = 18;

// Audio, byte 0's high nibble: the sound format.
inline constexpr int kSoundFormatMP3 = 2;
inline constexpr int kSoundFormatExHeader = 9;  // Enhanced RTMP: a packet type and a fourcc follow
inline constexpr int kSoundFormatAAC = 10;
inline constexpr int kSoundFormatSpeex = 11;

// Legacy AAC, byte 1.
inline constexpr int kAacSequenceHeader = 0;
inline constexpr int kAacRaw = 1;

// Video, byte 0's bits 4 to 6: the frame type.
inline constexpr int kFrameTypeKey = 1;
inline constexpr int kFrameTypeInter = 2;
inline constexpr int kFrameTypeDisposableInter = 3;
inline constexpr int kFrameTypeGeneratedKey = 4;
inline constexpr int kFrameTypeCommand = 5;

// Legacy video, byte 0's low nibble: the codec id (12 for H.265 is what some
// servers send, not in the original format).
inline constexpr int kVideoCodecH263 = 2;
inline constexpr int kVideoCodecScreen = 3;
inline constexpr int kVideoCodecVP6 = 4;
inline constexpr int kVideoCodecVP6Alpha = 5;
inline constexpr int kVideoCodecScreen2 = 6;
inline constexpr int kVideoCodecH264 = 7;
inline constexpr int kVideoCodecHEVC = 12;

// Legacy H.264 and H.265, byte 1.
inline constexpr int kAvcSequenceHeader = 0;
inline constexpr int kAvcNalu = 1;
inline constexpr int kAvcEndOfSequence = 2;

// Enhanced video: byte 0's top bit, then its low nibble is the packet type.
inline constexpr uint8_t kIsExHeader = 0x80;
inline constexpr int kPacketTypeSequenceStart = 0;
inline constexpr int kPacketTypeCodedFrames = 1;
inline constexpr int kPacketTypeSequenceEnd = 2;
inline constexpr int kPacketTypeCodedFramesX = 3;  // no composition time
inline constexpr int kPacketTypeMetadata = 4;
inline constexpr int kPacketTypeMPEG2TSSequenceStart = 5;
inline constexpr int kPacketTypeMultitrack = 6;  // the real packet type is in byte 1

// Enhanced audio (sound format kSoundFormatExHeader), byte 0's low nibble.
inline constexpr int kAudioPacketTypeSequenceStart = 0;
inline constexpr int kAudioPacketTypeCodedFrames = 1;
inline constexpr int kAudioPacketTypeSequenceEnd = 2;
inline constexpr int kAudioPacketTypeMultichannelConfig = 4;
inline constexpr int kAudioPacketTypeMultitrack = 5;  // the real packet type is in byte 1

// A multitrack body's byte 1, high nibble.
inline constexpr int kMultitrackOneTrack = 0;
inline constexpr int kMultitrackManyTracks = 1;
inline constexpr int kMultitrackManyTracksManyCodecs = 2;

// Fourccs of enhanced bodies.
inline constexpr char kFourccAVC[] = "avc1";
inline constexpr char kFourccHEVC[] = "hvc1";
inline constexpr char kFourccAV1[] = "av01";
inline constexpr char kFourccVP8[] = "vp08";
inline constexpr char kFourccVP9[] = "vp09";
inline constexpr char kFourccOpus[] = "Opus";
inline constexpr char kFourccFLAC[] = "fLaC";
inline constexpr char kFourccAC3[] = "ac-3";
inline constexpr char kFourccEAC3[] = "ec-3";
inline constexpr char kFourccMP3[] = ".mp3";
inline constexpr char kFourccAAC[] = "mp4a";

}  // namespace lagwell::relay
