#include "media/codec_config.h"

#include <fmt/format.h>

#include <string>

#include "base/text.h"
#include "media/flv_constants.h"
#include "media/layout.h"
#include "rtmp/message.h"

namespace lagwell::relay {
namespace {

constexpr int kNalH264SPS = 7;          // nal_unit_type
constexpr int kNalH265SPS = 33;         // nal_unit_type
constexpr size_t kAVCRecordHead = 6;    // up to the SPS count
constexpr size_t kHEVCRecordHead = 23;  // up to the array count

std::string fourCC(Body b, size_t at) { return std::string(reinterpret_cast<const char*>(b.data() + at), 4); }

Error tooShort(std::string_view what, size_t n) { return errorf("{}: truncated at {} bytes", what, n); }

// A 16-bit length and that many bytes at pos, moving pos past them.
Result<Body> lengthPrefixed(Body rec, size_t& pos, std::string_view what, std::string_view unit) {
  if (pos + 2 > rec.size()) return errorf("{}: ends where the length of {} belongs", what, unit);
  const size_t len = (size_t{rec[pos]} << 8) | rec[pos + 1];
  pos += 2;
  if (len > rec.size() - pos) return errorf("{}: {} of {} bytes runs past the end", what, unit, len);
  const Body out = rec.subspan(pos, len);
  pos += len;
  return out;
}

Status checkAVC(Body rec) {
  constexpr std::string_view kWhat = "AVCDecoderConfigurationRecord";
  if (rec.size() < kAVCRecordHead + 1) return tooShort(kWhat, rec.size());
  if (rec[0] != 1) return errorf("{}: version {}, not 1", kWhat, rec[0]);
  const int sps = rec[5] & 0x1F;
  if (sps == 0) return errorf("{}: no SPS", kWhat);
  size_t pos = kAVCRecordHead;
  for (int i = 0; i < sps; ++i) {
    auto nal = lengthPrefixed(rec, pos, kWhat, "an SPS");
    if (!nal) return nal.error();
    if (nal->empty() || (nal->front() & 0x1F) != kNalH264SPS)
      return errorf("{}: SPS {} is no SPS NAL unit", kWhat, i + 1);
  }
  if (pos >= rec.size()) return errorf("{}: ends where the PPS count belongs", kWhat);
  const int pps = rec[pos++];
  for (int i = 0; i < pps; ++i) {
    if (auto nal = lengthPrefixed(rec, pos, kWhat, "a PPS"); !nal) return nal.error();
  }
  // High profiles add their chroma format and bit depths after this.
  return {};
}

Status checkHEVC(Body rec) {
  constexpr std::string_view kWhat = "HEVCDecoderConfigurationRecord";
  if (rec.size() < kHEVCRecordHead) return tooShort(kWhat, rec.size());
  if (rec[0] != 1) return errorf("{}: version {}, not 1", kWhat, rec[0]);
  const int arrays = rec[22];
  size_t pos = kHEVCRecordHead;
  bool sps = false;
  for (int a = 0; a < arrays; ++a) {
    if (pos + 3 > rec.size()) return errorf("{}: NAL unit array {} runs past the end", kWhat, a + 1);
    const int type = rec[pos] & 0x3F;
    const int count = (rec[pos + 1] << 8) | rec[pos + 2];
    pos += 3;
    for (int i = 0; i < count; ++i) {
      auto nal = lengthPrefixed(rec, pos, kWhat, "a NAL unit");
      if (!nal) return nal.error();
      if (nal->size() < 2 || ((nal->front() >> 1) & 0x3F) != type)
        return errorf("{}: a NAL unit that isn't of its array's type {}", kWhat, type);
    }
    sps = sps || (type == kNalH265SPS && count > 0);
  }
  if (!sps) return errorf("{}: no SPS", kWhat);
  return {};
}

Status checkAV1(Body rec) {
  // The sequence header is what makes the record usable: size, profile.
  if (auto size = av1Size(rec); !size) return Error::wrap("av1C", size.error());
  return {};
}

// Bits most significant first; a read past the end sets over.
struct Bits {
  Body b;
  size_t pos = 0;
  bool over = false;
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
      if (pos >= b.size() * 8) {
        over = true;
        return 0;
      }
      v = (v << 1) | ((b[pos / 8] >> (7 - pos % 8)) & 1u);
    }
    return v;
  }
};

Status checkASC(Body asc) {
  if (auto f = readAacConfig(asc); !f) return f.error();
  return {};
}

Status checkVideo(Body b) {
  if (!isSequenceStart(b)) return {};
  std::string codec;
  size_t at = 0;
  if ((b[0] & kIsExHeader) == 0) {
    const int id = b[0] & 0x0F;
    if (id == kVideoCodecH264) {
      codec = kFourccAVC;
    } else if (id == kVideoCodecHEVC) {
      codec = kFourccHEVC;
    } else {
      return errorf("legacy codec id {} has no sequence header", id);
    }
    at = 5;  // codec id, packet type, composition time
  } else if ((b[0] & 0x0F) == kPacketTypeMultitrack) {
    if ((b[1] >> 4) != kMultitrackOneTrack) return Error("a sequence start for several tracks at once");
    if (b.size() < 7) return tooShort("sequence start", b.size());
    codec = fourCC(b, 2);
    at = 7;  // header, packet type, fourcc, track
  } else {
    if (b.size() < 5) return tooShort("sequence start", b.size());
    codec = fourCC(b, 1);
    at = 5;  // header, fourcc
  }
  if (b.size() < at) return tooShort("sequence start", b.size());
  const Body rec = b.subspan(at);
  if (codec == kFourccAVC) return checkAVC(rec);
  if (codec == kFourccHEVC) return checkHEVC(rec);
  if (codec == kFourccAV1) return checkAV1(rec);
  if (codec == kFourccVP8 || codec == kFourccVP9) return {};
  return errorf("unknown video codec {}", quote(codec));
}

Status checkAudio(Body b) {
  if (b.empty()) return {};
  const int format = b[0] >> 4;
  if (format == kSoundFormatAAC) {
    if (b.size() < 2 || b[1] != kAacSequenceHeader) return {};  // a frame
    return checkASC(b.subspan(2));
  }
  if (format != kSoundFormatExHeader) return {};  // other legacy formats have no configuration
  int packetType = b[0] & 0x0F;
  size_t cc = 1;
  if (packetType == kAudioPacketTypeMultitrack) {
    if (b.size() < 2) return {};
    packetType = b[1] & 0x0F;
    if (packetType == kAudioPacketTypeSequenceStart && (b[1] >> 4) != kMultitrackOneTrack)
      return Error("a sequence start for several tracks at once");
    cc = 2;
  }
  if (packetType != kAudioPacketTypeSequenceStart) return {};
  const size_t at = cc == 1 ? 5 : 7;  // then the track
  if (b.size() < at) return tooShort("sequence start", b.size());
  const std::string codec = fourCC(b, cc);
  if (codec == kFourccAAC) return checkASC(b.subspan(at));
  if (codec == kFourccOpus || codec == kFourccFLAC || codec == kFourccAC3 || codec == kFourccEAC3 ||
      codec == kFourccMP3) {
    return {};
  }
  return errorf("unknown audio codec {}", quote(codec));
}

}  // namespace

Result<AacFormat> readAacConfig(Body asc) {
  constexpr std::string_view kWhat = "AudioSpecificConfig";
  if (asc.size() < 2) return tooShort(kWhat, asc.size());
  Bits r{asc};
  AacFormat f;
  uint32_t objectType = r.read(5);
  if (objectType == 31) objectType = 32 + r.read(6);
  if (objectType == 0) return errorf("{}: audio object type 0", kWhat);
  const uint32_t rate = r.read(4);
  if (rate == 13 || rate == 14) return errorf("{}: reserved sampling frequency index {}", kWhat, rate);
  const uint32_t explicitRate = rate == 15 ? r.read(24) : 0;
  f.channels = static_cast<int>(r.read(4));  // channelConfiguration: 0 leaves the layout to the stream
  if (r.over) return errorf("{}: truncated", kWhat);
  if (rate == 15 && explicitRate == 0) return errorf("{}: a sampling frequency of 0", kWhat);
  f.objectType = static_cast<int>(objectType);
  f.rateIndex = static_cast<int>(rate);
  f.sampleRate = rate == 15 ? static_cast<int>(explicitRate) : kAacRates[rate];
  return f;
}

Status checkConfig(uint8_t type, Body b) {
  if (type == rtmp::kTypeVideo) return checkVideo(b);
  if (type == rtmp::kTypeAudio) return checkAudio(b);
  return {};
}

}  // namespace lagwell::relay
