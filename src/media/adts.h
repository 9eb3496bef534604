// ADTS, the framing that gives each raw AAC frame a header of its own, so
// ffmpeg can read and write AAC as a plain stream of bytes on a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "media/codec_config.h"
#include "media/flv.h"

namespace lagwell::relay {

inline constexpr size_t kAdtsHeaderSize = 7;   // without the CRC
inline constexpr size_t kAdtsMaxFrame = 8191;  // 13 bits of length, header included

// Whether ADTS can carry a stream of this format: an object type its two
// profile bits name, a rate from the table and a channel configuration
// (not 0, which needs a program config element).
Status checkAdtsFormat(const AacFormat& f);

// Appends one raw frame with its ADTS header; f must pass checkAdtsFormat.
Status appendAdts(std::vector<uint8_t>& out, const AacFormat& f, Body frame);

// Cuts an ADTS stream into its raw frames however its bytes arrive.
class AdtsReader {
 public:
  // Adds bytes and appends every frame they complete; an error (lost sync,
  // a length shorter than its header) ends the stream.
  Status feed(Body bytes, std::vector<std::vector<uint8_t>>& frames);
  // Bytes of a frame not yet whole.
  size_t pending() const { return buf_.size() - at_; }

 private:
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
};

}  // namespace lagwell::relay
