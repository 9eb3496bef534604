#include "media/flv.h"

#include <fmt/format.h>

#include <cstring>

#include "base/big_endian.h"
#include "media/flv_constants.h"

namespace lagwell::relay {
namespace {

using rtmp::kTypeAudio;
using rtmp::kTypeVideo;
static_assert(kFlvTagAudio == kTypeAudio && kFlvTagVideo == kTypeVideo && kFlvTagScript == rtmp::kTypeDataAMF0);

bool isEnhanced(Body b) { return !b.empty() && (b[0] & kIsExHeader) != 0; }
bool isMultitrack(Body b) { return isEnhanced(b) && (b[0] & 0x0F) == kPacketTypeMultitrack; }
int soundFormat(Body b) { return b.empty() ? -1 : b[0] >> 4; }
bool isAudioMultitrack(Body b) {
  return soundFormat(b) == kSoundFormatExHeader && (b[0] & 0x0F) == kAudioPacketTypeMultitrack;
}

std::string fourCC(Body b, size_t at) { return std::string(reinterpret_cast<const char*>(b.data() + at), 4); }

SharedBytes make(std::initializer_list<Body> parts) {
  size_t n = 0;
  for (const Body& p : parts) n += p.size();
  auto data = std::make_shared_for_overwrite<uint8_t[]>(n);
  size_t at = 0;
  for (const Body& p : parts) {
    if (!p.empty()) std::memcpy(data.get() + at, p.data(), p.size());
    at += p.size();
  }
  return SharedBytes(std::move(data), n);
}

Body bytes(const uint8_t* p, size_t n) { return {p, n}; }
Body tail(Body b, size_t from) { return from >= b.size() ? Body() : b.subspan(from); }

std::string codecName(const std::string& fourcc) {
  if (fourcc == kFourccAVC) return "avc";
  if (fourcc == kFourccHEVC) return "hevc";
  return "";
}

// Reads a big-endian u16 length and that many bytes; false when it runs past the end.
bool readSet(Body rec, size_t& pos, std::vector<std::vector<uint8_t>>& out) {
  if (pos + 2 > rec.size()) return false;
  const size_t len = (size_t{rec[pos]} << 8) | rec[pos + 1];
  pos += 2;
  if (pos + len > rec.size()) return false;
  out.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(pos),
                   rec.begin() + static_cast<std::ptrdiff_t>(pos + len));
  pos += len;
  return true;
}

}  // namespace

uint8_t videoPacketType(Body b) {
  if (b.size() < 2 && (b.empty() || !isEnhanced(b) || isMultitrack(b))) return 0;
  if (isMultitrack(b)) return b[1] & 0x0F;
  if (isEnhanced(b)) return b[0] & 0x0F;
  return b[1];
}

uint8_t videoTrack(Body b) { return b.size() > 6 && isMultitrack(b) ? b[6] : 0; }

uint8_t messageTrack(const rtmp::RawMedia& m) {
  const Body b = m.body.span();
  if (m.type == kTypeVideo) return videoTrack(b);
  if (m.type == kTypeAudio && b.size() > 6 && isAudioMultitrack(b)) return b[6];
  return 0;
}

Kind classify(const rtmp::RawMedia& m) {
  const Body b = m.body.span();
  if (m.type == kTypeAudio && b.size() >= 4 && soundFormat(b) == kSoundFormatAAC && b[1] == kAacSequenceHeader) {
    return Kind::Config;
  }
  if (m.type != kTypeAudio && m.type != kTypeVideo) return Kind::Config;
  if (m.type == kTypeVideo) return classifyVideo(b);
  if (b.size() <= 4 || soundFormat(b) != kSoundFormatExHeader) return Kind::Frame;
  int pt = b[0] & 0x0F;
  if (pt == kAudioPacketTypeMultitrack && b.size() > 6) pt = b[1] & 0x0F;
  return pt == kAudioPacketTypeSequenceStart || pt == kAudioPacketTypeMultichannelConfig ? Kind::Config : Kind::Frame;
}

Kind classifyVideo(Body b) {
  if (b.size() <= 1) return Kind::Frame;
  const int frameType = (b[0] >> 4) & 0x07;
  if (!isEnhanced(b)) {
    if (b[1] == kAvcSequenceHeader) return Kind::Config;
    if (b[1] == kAvcNalu && frameType == kFrameTypeKey) return Kind::Key;
    return Kind::Frame;
  }
  switch (videoPacketType(b)) {
    case kPacketTypeCodedFrames:
    case kPacketTypeCodedFramesX:
      return frameType == kFrameTypeKey ? Kind::Key : Kind::Frame;
    case kPacketTypeSequenceStart:
    case kPacketTypeMetadata:
    case kPacketTypeMPEG2TSSequenceStart:
      return Kind::Config;
    default:
      return Kind::Frame;
  }
}

std::string videoCodec(Body b) {
  if (b.empty()) return "?";
  if (isMultitrack(b) && b.size() > 5) return fourCC(b, 2);
  if (isEnhanced(b)) return b.size() > 4 ? fourCC(b, 1) : "?";
  return fmt::format("legacy id {}", b[0] & 0x0F);
}

std::string audioCodec(Body b) {
  if (b.empty()) return "?";
  if (isAudioMultitrack(b) && b.size() > 6) return fourCC(b, 2);
  if (soundFormat(b) == kSoundFormatExHeader) return b.size() > 4 ? fourCC(b, 1) : "?";
  if (soundFormat(b) == kSoundFormatAAC) return "AAC";
  return fmt::format("legacy format {}", soundFormat(b));
}

bool isSequenceStart(Body b) {
  if (b.empty()) return false;
  if (isMultitrack(b)) return b.size() >= 2 && (b[1] & 0x0F) == kPacketTypeSequenceStart;
  if (isEnhanced(b)) return (b[0] & 0x0F) == kPacketTypeSequenceStart;
  return b.size() >= 2 && b[1] == kAvcSequenceHeader;
}

bool isCodedFrame(Body b) {
  if (b.empty()) return false;
  if (isEnhanced(b)) {
    const int pt = videoPacketType(b);
    return pt == kPacketTypeCodedFrames || pt == kPacketTypeCodedFramesX;
  }
  return b.size() >= 2 && b[1] == kAvcNalu;
}

bool isVideoMetadata(Body b) { return isEnhanced(b) && videoPacketType(b) == kPacketTypeMetadata; }

int configKey(const rtmp::RawMedia& m) {
  const Body b = m.body.span();
  if (m.type == kTypeAudio) {
    if (b.size() > 3 && soundFormat(b) == kSoundFormatAAC && b[1] == kAacSequenceHeader) return kTypeAudio << 8;
    if (b.size() > 4 && soundFormat(b) == kSoundFormatExHeader) {
      const bool multi = (b[0] & 0x0F) == kAudioPacketTypeMultitrack && b.size() > 6;
      const int type = multi ? (b[1] & 0x0F) : (b[0] & 0x0F);
      if (type == kAudioPacketTypeSequenceStart || type == kAudioPacketTypeMultichannelConfig) {
        return kTypeAudio << 8 | (multi ? b[6] : 0);
      }
    }
    return -1;
  }
  if (m.type == kTypeVideo && isSequenceStart(b)) {
    const bool multi = b.size() > 6 && isMultitrack(b);
    return kTypeVideo << 8 | (multi ? b[6] : 0);
  }
  return -1;
}

Duration compositionTime(Body b) {
  size_t at = 2;  // legacy: packet type, then the signed 24-bit offset
  if (isEnhanced(b)) {
    // Only coded frames of H.264 and H.265 carry it; one-track multitrack
    // bodies have the fourcc at 2 and the track at 6.
    const bool multi = isMultitrack(b);
    if (videoPacketType(b) != kPacketTypeCodedFrames ||
        (multi && (b.size() < 2 || (b[1] >> 4) != kMultitrackOneTrack))) {
      return {};
    }
    const size_t cc = multi ? 2 : 1;
    if (b.size() < cc + 4) return {};
    const std::string f = fourCC(b, cc);
    if (f != kFourccAVC && f != kFourccHEVC) return {};
    at = multi ? 7 : 5;
  } else if (b.size() < 2 || b[1] != kAvcNalu) {
    return {};
  }
  if (b.size() < at + 3) return {};
  int32_t v = (int32_t{b[at]} << 16) | (int32_t{b[at + 1]} << 8) | b[at + 2];
  if ((v & 0x800000) != 0) v -= 0x1000000;
  return std::chrono::milliseconds(v);
}

Result<SharedBytes> withCompositionTime(const SharedBytes& body, Duration cts) {
  const Body b = body.span();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(cts).count();
  if (ms < -0x800000 || ms > 0x7FFFFF) return Error("composition time out of range");
  const auto v = static_cast<uint32_t>(ms) & 0xFFFFFF;
  const uint8_t offset[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  if (isMultitrack(b)) return Error("a multitrack body");
  // The body once more with the offset written at `at`, or inserted there.
  const auto rewritten = [&](size_t at, bool insert, uint8_t first) {
    const size_t size = b.size() + (insert ? 3 : 0);
    auto data = std::make_shared_for_overwrite<uint8_t[]>(size);
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at), data.get());
    data[0] = first;
    std::copy(offset, offset + 3, data.get() + at);
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(at + (insert ? 0 : 3)), b.end(), data.get() + at + 3);
    return SharedBytes(std::move(data), size);
  };
  if (!isEnhanced(b)) {
    if (b.size() < 5 || (b[0] & 0x0F) != kVideoCodecH264 || b[1] != kAvcNalu) return Error("no H.264 frame");
    return rewritten(2, false, b[0]);
  }
  if (b.size() < 5) return Error("a short video body");
  const std::string f = fourCC(b, 1);
  const int type = b[0] & 0x0F;
  if (f != kFourccAVC && f != kFourccHEVC) {
    if (ms == 0) return body;
    return Error("frames of this codec are shown as decoded");
  }
  if (type == kPacketTypeCodedFrames) {
    if (b.size() < 8) return Error("a short video body");
    return rewritten(5, false, b[0]);
  }
  if (type != kPacketTypeCodedFramesX) return Error("no coded frame");
  if (ms == 0) return body;
  return rewritten(5, true, static_cast<uint8_t>((b[0] & 0xF0) | kPacketTypeCodedFrames));
}

Result<SharedBytes> single(const SharedBytes& body) {
  const Body b = body.span();
  if (!(isMultitrack(b) && b.size() >= 2)) return body;
  if (b[1] > 15 || b.size() < 7) return Error("video packet carries several tracks");
  const uint8_t b0 = kIsExHeader | (b[0] & 0x70) | (b[1] & 0x0F);
  SharedBytes out = make({bytes(&b0, 1), b.subspan(2, 4), tail(b, 7)});
  if (fourCC(b, 2) == kFourccAVC) return legacyAVC(out.span());
  return out;
}

Result<SharedBytes> singleAudio(const SharedBytes& body) {
  const Body b = body.span();
  if (!(isAudioMultitrack(b) && b.size() > 6)) return body;
  if (b[1] > 15) return Error("audio packet carries several tracks");
  const uint8_t b0 = 0x90 | (b[1] & 0x0F);
  return make({bytes(&b0, 1), b.subspan(2, 4), tail(b, 7)});
}

Result<SharedBytes> legacyAVC(Body b) {
  if (b.size() < 5 || !isEnhanced(b)) return Error("no classic H.264 form");
  const uint8_t first = static_cast<uint8_t>((b[0] & 0x70) | kVideoCodecH264);
  static constexpr uint8_t kZero3[3] = {0, 0, 0};
  switch (b[0] & 0x0F) {
    case kPacketTypeSequenceStart: {
      const uint8_t head[5] = {first, kAvcSequenceHeader, 0, 0, 0};
      return make({bytes(head, 5), tail(b, 5)});
    }
    case kPacketTypeCodedFrames: {
      const uint8_t head[2] = {first, kAvcNalu};
      if (b.size() < 8) return make({bytes(head, 2), bytes(kZero3, 3), tail(b, 5)});
      return make({bytes(head, 2), b.subspan(5, 3), tail(b, 8)});
    }
    case kPacketTypeSequenceEnd: {
      const uint8_t head[5] = {first, kAvcEndOfSequence, 0, 0, 0};
      return make({bytes(head, 5)});
    }
    case kPacketTypeCodedFramesX: {
      const uint8_t head[5] = {first, kAvcNalu, 0, 0, 0};
      return make({bytes(head, 5), tail(b, 5)});
    }
    default:
      return Error("no classic H.264 form");
  }
}

Result<SharedBytes> enhanced(const SharedBytes& body) {
  const Body b = body.span();
  if (b.empty()) return Error("empty video packet");
  if (isEnhanced(b)) {
    if (b.size() > 4) return body;
    return Error("short video packet");
  }
  const int id = b[0] & 0x0F;
  const char* fourcc = id == kVideoCodecH264 ? kFourccAVC : id == kVideoCodecHEVC ? kFourccHEVC : nullptr;
  if (fourcc != nullptr && b.size() > 4 && b[1] <= kAvcEndOfSequence) {
    const Body cc(reinterpret_cast<const uint8_t*>(fourcc), 4);
    const uint8_t frame = b[0] & 0x70;
    switch (b[1]) {
      case kAvcEndOfSequence: {
        const uint8_t b0 = kIsExHeader | kPacketTypeSequenceEnd | frame;
        return make({bytes(&b0, 1), cc});
      }
      case kAvcSequenceHeader: {
        const uint8_t b0 = kIsExHeader | kPacketTypeSequenceStart | frame;
        return make({bytes(&b0, 1), cc, tail(b, 5)});
      }
      case kAvcNalu: {
        const uint8_t b0 = kIsExHeader | kPacketTypeCodedFrames | frame;
        return make({bytes(&b0, 1), cc, b.subspan(2, 3), tail(b, 5)});
      }
    }
  }
  return errorf("can't convert video packet (legacy id {})", id);
}

Result<SharedBytes> reframe(const SharedBytes& body, Body like) {
  if (isMultitrack(like) && like.size() > 6) {
    const std::string want = fourCC(like, 2);
    auto e = enhanced(body);
    if (!e || fourCC(e->span(), 1) != want) return errorf("clip codec doesn't match track {} ({})", like[6], want);
    const Body eb = e->span();
    const uint8_t head[2] = {static_cast<uint8_t>(kIsExHeader | (eb[0] & 0x70) | kPacketTypeMultitrack),
                             static_cast<uint8_t>(eb[0] & 0x0F)};
    return make({bytes(head, 2), eb.subspan(1, 4), like.subspan(6, 1), tail(eb, 5)});
  }
  if (isEnhanced(like) && like.size() > 4) {
    const std::string want = fourCC(like, 1);
    auto e = enhanced(body);
    if (!e || fourCC(e->span(), 1) != want) return errorf("clip codec doesn't match the track ({})", want);
    return e;
  }
  const Body b = body.span();
  if (!b.empty() && !like.empty() && !isEnhanced(b) && !isEnhanced(like) && (b[0] & 0x0F) == (like[0] & 0x0F)) {
    return body;
  }
  return Error("clip codec doesn't match the track");
}

VideoLayout videoLayout(Body b) {
  VideoLayout l;
  if (isMultitrack(b)) {
    if (b.size() <= 7) return {};
    l.codec = codecName(fourCC(b, 2));
    l.offset = (b[1] & 0x0F) == kPacketTypeCodedFrames ? 10 : 7;
  } else if (isEnhanced(b)) {
    if (b.size() < 6) return {};
    l.codec = codecName(fourCC(b, 1));
    l.offset = (b[0] & 0x0F) == kPacketTypeCodedFrames ? 8 : 5;
  } else {
    if (b.size() < 6) return {};
    const int id = b[0] & 0x0F;
    l.codec = id == kVideoCodecH264 ? "avc" : id == kVideoCodecHEVC ? "hevc" : "";
    l.offset = 5;
  }
  if (b.size() < l.offset) return {};
  return l;
}

ParamSets paramSets(Body config) {
  const VideoLayout l = videoLayout(config);
  if (l.offset == 0) return {};
  const Body rec = tail(config, l.offset);
  ParamSets out;
  size_t pos = 0;
  if (l.codec == "avc") {
    if (rec.size() < 7) return {};
    out.nalLengthSize = (rec[4] & 3) + 1;
    const int sps = rec[5] & 0x1F;
    pos = 6;
    for (int i = 0; i < sps; ++i) {
      if (!readSet(rec, pos, out.sets)) return {};
    }
    if (pos >= rec.size()) return {};
    const int pps = rec[pos++];
    for (int i = 0; i < pps; ++i) {
      if (!readSet(rec, pos, out.sets)) return {};
    }
  } else if (l.codec == "hevc") {
    if (rec.size() < 23) return {};
    out.nalLengthSize = (rec[21] & 3) + 1;
    const int arrays = rec[22];
    pos = 23;
    for (int a = 0; a < arrays; ++a) {
      if (pos + 3 > rec.size()) return {};
      const int count = (rec[pos + 1] << 8) | rec[pos + 2];
      pos += 3;
      for (int i = 0; i < count; ++i) {
        if (!readSet(rec, pos, out.sets)) return {};
      }
    }
  } else {
    return {};
  }
  if (out.sets.empty()) return {};
  out.found = true;
  return out;
}

SharedBytes inband(const SharedBytes& key, Body config) {
  const VideoLayout l = videoLayout(key.span());
  if (l.codec.empty() || l.offset == 0) return key;
  const ParamSets ps = paramSets(config);
  if (!ps.found) return key;
  size_t n = key.size();
  for (const auto& s : ps.sets) n += static_cast<size_t>(ps.nalLengthSize) + s.size();
  auto data = std::make_shared_for_overwrite<uint8_t[]>(n);
  uint8_t* p = data.get();
  std::memcpy(p, key.data(), l.offset);
  p += l.offset;
  for (const auto& s : ps.sets) {
    for (int i = ps.nalLengthSize - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(s.size() >> (8 * i));
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  std::memcpy(p, key.data() + l.offset, key.size() - l.offset);
  return SharedBytes(std::move(data), n);
}

SharedBytes SilentAAC::silence() const { return make({Body(prefix), Body(frame)}); }

ParsedAAC parseAAC(Body b) {
  ParsedAAC out;
  size_t asc = 0;
  if (b.size() >= 4 && soundFormat(b) == kSoundFormatAAC && b[1] == kAacSequenceHeader) {
    out.a.prefix = {b[0], kAacRaw};
    asc = 2;
  } else if (b.size() >= 7 && isAudioMultitrack(b) &&
             b[1] == ((kMultitrackOneTrack << 4) | kAudioPacketTypeSequenceStart) && fourCC(b, 2) == kFourccAAC) {
    out.a.prefix = {b[0], static_cast<uint8_t>((b[1] & 0xF0) | kAudioPacketTypeCodedFrames), b[2], b[3], b[4], b[5],
                    b[6]};
    asc = 7;
  } else if (b.size() >= 5 && soundFormat(b) == kSoundFormatExHeader &&
             (b[0] & 0x0F) == kAudioPacketTypeSequenceStart && fourCC(b, 1) == kFourccAAC) {
    out.a.prefix = {static_cast<uint8_t>((b[0] & 0xF0) | kAudioPacketTypeCodedFrames), b[1], b[2], b[3], b[4]};
    asc = 5;
  } else {
    return {};
  }
  if (b.size() < asc + 2) return {};
  const int objectType = b[asc] >> 3;
  const int rateIndex = ((b[asc] & 0x07) << 1) | (b[asc + 1] >> 7);
  const int channels = (b[asc + 1] >> 3) & 0x0F;
  if (objectType != 2 || rateIndex >= 13 || (channels != 1 && channels != 2)) return {};
  if (channels == 1) {
    out.a.frame.assign(std::begin(kSilentMono), std::end(kSilentMono));
  } else {
    out.a.frame.assign(std::begin(kSilentStereo), std::end(kSilentStereo));
  }
  out.a.duration = Duration(int64_t{1024} * 1'000'000'000 / kAacRates[rateIndex]);
  out.found = true;
  return out;
}

void appendTag(std::vector<uint8_t>& out, uint8_t type, Duration timestamp, Body body) {
  const auto ms = static_cast<uint32_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(timestamp).count()));
  uint8_t h[11] = {type};
  put24(h + 1, static_cast<uint32_t>(body.size()));
  put24(h + 4, ms & 0xFFFFFF);
  h[7] = static_cast<uint8_t>(ms >> 24);
  out.insert(out.end(), h, h + 11);
  out.insert(out.end(), body.begin(), body.end());
  uint8_t size[4];
  put32(size, static_cast<uint32_t>(body.size() + 11));
  out.insert(out.end(), size, size + 4);
}

}  // namespace lagwell::relay
