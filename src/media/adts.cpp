#include "media/adts.h"

#include <algorithm>

namespace lagwell::relay {
namespace {

constexpr int kMaxAdtsObjectType = 4;  // profile is two bits of objectType - 1
constexpr int kMaxAdtsChannels = 7;
constexpr int kBufferFullnessVbr = 0x7FF;

}  // namespace

Status checkAdtsFormat(const AacFormat& f) {
  if (f.objectType < 1 || f.objectType > kMaxAdtsObjectType)
    return errorf("ADTS: audio object type {} has no profile", f.objectType);
  if (f.rateIndex < 0 || f.rateIndex >= static_cast<int>(std::size(kAacRates)))
    return errorf("ADTS: a sampling rate of {} Hz has no index", f.sampleRate);
  if (f.channels < 1 || f.channels > kMaxAdtsChannels) return errorf("ADTS: channel configuration {}", f.channels);
  return {};
}

Status appendAdts(std::vector<uint8_t>& out, const AacFormat& f, Body frame) {
  if (auto st = checkAdtsFormat(f); !st) return st;
  const size_t len = kAdtsHeaderSize + frame.size();
  if (len > kAdtsMaxFrame) return errorf("ADTS: a frame of {} bytes", frame.size());
  const int profile = f.objectType - 1;
  const uint8_t h[kAdtsHeaderSize] = {
      0xFF,
      0xF1,  // sync, MPEG-4, layer 0, no CRC
      static_cast<uint8_t>((profile << 6) | (f.rateIndex << 2) | (f.channels >> 2)),
      static_cast<uint8_t>(((f.channels & 3) << 6) | (len >> 11)),
      static_cast<uint8_t>(len >> 3),
      static_cast<uint8_t>(((len & 7) << 5) | (kBufferFullnessVbr >> 6)),
      static_cast<uint8_t>((kBufferFullnessVbr & 0x3F) << 2),  // one raw data block
  };
  out.insert(out.end(), std::begin(h), std::end(h));
  out.insert(out.end(), frame.begin(), frame.end());
  return {};
}

Status AdtsReader::feed(Body bytes, std::vector<std::vector<uint8_t>>& frames) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  for (;;) {
    const size_t left = buf_.size() - at_;
    if (left < kAdtsHeaderSize) break;
    const uint8_t* h = buf_.data() + at_;
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return errorf("ADTS: no sync word at byte {}", at_);
    const size_t header = (h[1] & 1) != 0 ? kAdtsHeaderSize : kAdtsHeaderSize + 2;  // protection_absent
    const size_t len = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    if (len < header) return errorf("ADTS: a frame length of {}", len);
    if (left < len) break;
    frames.emplace_back(h + header, h + len);
    at_ += len;
  }
  // Keep only the unfinished frame.
  if (at_ > 0 && at_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  return {};
}

}  // namespace lagwell::relay
