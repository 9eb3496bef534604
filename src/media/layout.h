// Picture sizes from codec configurations: the H.264 and H.265 sequence
// parameter sets and the AV1 sequence header.
#pragma once

#include "base/error.h"
#include "media/flv.h"

namespace lagwell::relay {

struct PictureSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The picture size a video sequence start announces.
Result<PictureSize> configSize(Body config);
// The size in an AV1CodecConfigurationRecord.
Result<PictureSize> av1Size(Body record);
// The size in an H.264 or H.265 SPS NAL unit (with its NAL header).
Result<PictureSize> h264Size(Body sps);
Result<PictureSize> h265Size(Body sps);

}  // namespace lagwell::relay
