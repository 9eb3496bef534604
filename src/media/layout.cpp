#include "media/layout.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "media/flv_constants.h"

namespace lagwell::relay {
namespace {

// Reads bits most significant first; every read is bounds-checked and a
// read past the end sets a flag the caller checks once.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> data) : data_(std::move(data)) {}

  uint64_t bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= data_.size() * 8) {
        over_ = true;
        return 0;
      }
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  bool flag() { return bits(1) != 0; }
  void skip(int n) { bits(n); }

  // Exp-Golomb, unsigned; more than 31 leading zeros is no valid code here.
  uint32_t ue() {
    int zeros = 0;
    while (!over_ && bits(1) == 0) {
      if (++zeros > 31) {
        over_ = true;
        return 0;
      }
    }
    if (over_) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  // AV1's uvlc().
  uint32_t uvlc() {
    int zeros = 0;
    while (!over_ && bits(1) == 0) ++zeros;
    if (zeros >= 32) return UINT32_MAX;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  bool over() const { return over_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  bool over_ = false;
};

// The RBSP of a NAL unit: emulation prevention bytes (00 00 03) removed.
std::vector<uint8_t> rbsp(Body nal, size_t headerBytes) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (size_t i = headerBytes; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

void skipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.over(); ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

struct Window {
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
};

// The cropping (H.264) or conformance (H.265) window: a flag, then four offsets.
Window cropWindow(BitReader& r) {
  Window w;
  if (r.flag()) {
    w.left = r.ue();
    w.right = r.ue();
    w.top = r.ue();
    w.bottom = r.ue();
  }
  return w;
}

Error truncated(const char* what) { return errorf("{}: truncated or damaged", what); }

}  // namespace

Result<PictureSize> h264Size(Body sps) {
  if (sps.size() < 4) return truncated("H.264 SPS");
  BitReader r(rbsp(sps, 1));
  const auto profile = r.bits(8);
  r.skip(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  uint32_t chroma = 1;
  bool separate = false;
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      chroma = r.ue();
      if (chroma > 3) return Error("H.264 SPS: chroma_format_idc out of range");
      if (chroma == 3) separate = r.flag();
      r.ue();  // bit depths
      r.ue();
      r.skip(1);
      if (r.flag()) {
        for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.over(); ++i) {
          if (r.flag()) skipScalingList(r, i < 6 ? 16 : 64);
        }
      }
      break;
    }
    default:
      break;
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.skip(1);
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return Error("H.264 SPS: pic order count cycle out of range");
    for (uint32_t i = 0; i < cycle && !r.over(); ++i) r.se();
  } else if (pocType != 2) {
    return Error("H.264 SPS: pic_order_cnt_type out of range");
  }
  r.ue();     // max_num_ref_frames
  r.skip(1);  // gaps_in_frame_num_value_allowed_flag
  const uint64_t widthMbs = uint64_t{r.ue()} + 1;
  const uint64_t heightUnits = uint64_t{r.ue()} + 1;
  const bool frameMbsOnly = r.flag();
  if (!frameMbsOnly) r.skip(1);
  r.skip(1);  // direct_8x8_inference_flag
  const auto [left, right, top, bottom] = cropWindow(r);
  if (r.over()) return truncated("H.264 SPS");
  const uint32_t arrayType = separate ? 0 : chroma;
  const uint64_t subW = arrayType == 3 ? 1 : 2;
  const uint64_t subH = arrayType == 1 ? 2 : 1;
  const uint64_t fieldMul = frameMbsOnly ? 1 : 2;
  const uint64_t cropX = arrayType == 0 ? 1 : subW;
  const uint64_t cropY = arrayType == 0 ? fieldMul : subH * fieldMul;
  const uint64_t w = widthMbs * 16, h = fieldMul * heightUnits * 16;
  if (cropX * (left + right) >= w || cropY * (top + bottom) >= h || w > 65536 || h > 65536) {
    return Error("H.264 SPS: picture size out of range");
  }
  return PictureSize{static_cast<int>(w - cropX * (left + right)), static_cast<int>(h - cropY * (top + bottom))};
}

Result<PictureSize> h265Size(Body sps) {
  if (sps.size() < 4) return truncated("H.265 SPS");
  BitReader r(rbsp(sps, 2));
  r.skip(4);  // sps_video_parameter_set_id
  const int subLayers = static_cast<int>(r.bits(3));
  r.skip(1);
  // profile_tier_level(1, subLayers)
  r.skip(88);  // general profile space, tier, profile, compatibility flags, constraint flags
  r.skip(8);   // general_level_idc
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (int i = 0; i < subLayers; ++i) {
    profilePresent[i] = r.flag();
    levelPresent[i] = r.flag();
  }
  if (subLayers > 0) {
    for (int i = subLayers; i < 8; ++i) r.skip(2);
  }
  for (int i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  r.ue();  // sps_seq_parameter_set_id
  const uint32_t chroma = r.ue();
  if (chroma > 3) return Error("H.265 SPS: chroma_format_idc out of range");
  if (chroma == 3) r.skip(1);
  const uint64_t w = r.ue(), h = r.ue();
  const auto [left, right, top, bottom] = cropWindow(r);
  if (r.over()) return truncated("H.265 SPS");
  static constexpr uint64_t kSubW[4] = {1, 2, 2, 1};
  static constexpr uint64_t kSubH[4] = {1, 2, 1, 1};
  if (kSubW[chroma] * (left + right) >= w || kSubH[chroma] * (top + bottom) >= h || w > 65536 || h > 65536) {
    return Error("H.265 SPS: picture size out of range");
  }
  return PictureSize{static_cast<int>(w - kSubW[chroma] * (left + right)),
                     static_cast<int>(h - kSubH[chroma] * (top + bottom))};
}

namespace {

Result<PictureSize> av1SequenceHeader(Body obu) {
  BitReader r(std::vector<uint8_t>(obu.begin(), obu.end()));
  r.skip(3);  // seq_profile
  r.skip(1);  // still_picture
  const bool reduced = r.flag();
  if (reduced) {
    r.skip(5);
  } else {
    const bool timing = r.flag();
    bool decoderModel = false;
    int bufferDelayLength = 0;
    if (timing) {
      r.skip(64);
      if (r.flag()) r.uvlc();
      decoderModel = r.flag();
      if (decoderModel) {
        bufferDelayLength = static_cast<int>(r.bits(5)) + 1;
        r.skip(32);
        r.skip(10);
      }
    }
    const bool initialDisplayDelay = r.flag();
    const int ops = static_cast<int>(r.bits(5)) + 1;
    for (int i = 0; i < ops && !r.over(); ++i) {
      r.skip(12);
      if (r.bits(5) > 7) r.skip(1);
      if (decoderModel && r.flag()) r.skip(2 * bufferDelayLength + 1);
      if (initialDisplayDelay && r.flag()) r.skip(4);
    }
  }
  const int wBits = static_cast<int>(r.bits(4)) + 1;
  const int hBits = static_cast<int>(r.bits(4)) + 1;
  const uint64_t w = r.bits(wBits) + 1;
  const uint64_t h = r.bits(hBits) + 1;
  if (r.over()) return Error("truncated");
  return PictureSize{static_cast<int>(w), static_cast<int>(h)};
}

// leb128 as AV1 writes sizes: at most 8 bytes.
bool leb128(Body b, size_t& pos, uint64_t& out) {
  out = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= b.size()) return false;
    const uint8_t byte = b[pos++];
    out |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

Result<PictureSize> av1Size(Body record) {
  if (record.size() <= 4 || record[0] != 0x81) return Error("not an AV1 config record");
  size_t pos = 4;
  while (pos < record.size()) {
    const uint8_t header = record[pos++];
    if ((header & 0x80) != 0) return Error("AV1 config OBUs: forbidden bit set");
    const int type = (header >> 3) & 0x0F;
    if ((header & 0x04) != 0) {
      if (pos >= record.size()) return Error("AV1 config OBUs: truncated OBU header");
      ++pos;  // extension header
    }
    uint64_t size = record.size() - pos;
    if ((header & 0x02) != 0 && !leb128(record, pos, size)) return Error("AV1 config OBUs: bad OBU size");
    if (size > record.size() - pos) return Error("AV1 config OBUs: OBU runs past the end");
    const Body payload = record.subspan(pos, static_cast<size_t>(size));
    if (type == 1) {
      auto s = av1SequenceHeader(payload);
      if (!s) return Error::wrap("AV1 sequence header", s.error());
      return s;
    }
    pos += static_cast<size_t>(size);
  }
  return Error("no sequence header in the AV1 config");
}

Result<PictureSize> configSize(Body config) {
  const VideoLayout l = videoLayout(config);
  if (videoCodec(config) == kFourccAV1 && isSequenceStart(config) && l.offset != 0)
    return av1Size(config.subspan(l.offset));
  const ParamSets ps = paramSets(config);
  if (!ps.found || !isSequenceStart(config)) return errorf("no parameter sets (codec \"{}\")", l.codec);
  for (const auto& set : ps.sets) {
    if (set.empty()) continue;
    if (l.codec == "avc" && (set[0] & 0x1F) == 7) return h264Size(Body(set));
    if (l.codec == "hevc" && ((set[0] >> 1) & 0x3F) == 33) return h265Size(Body(set));
  }
  return errorf("no SPS in the {} sequence header", l.codec);
}

}  // namespace lagwell::relay
