// Whether a sequence start holds a configuration its codec can use: the
// H.264 AVCDecoderConfigurationRecord, the H.265 HEVCDecoderConfigurationRecord,
// AV1's av1C and AAC's AudioSpecificConfig, in the legacy form, the Enhanced
// RTMP form and the one-track multitrack form. A track's configuration is
// kept for reconnects and for describing the track, so one that doesn't parse
// must not replace the last good one.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "media/flv.h"

namespace lagwell::relay {

// Ok for an audio or video body that is no sequence start, for a codec whose
// configuration isn't read here (VP8, VP9, Opus, FLAC...) and for a
// configuration that parses; otherwise why not (truncated, a version the
// record doesn't have, lengths past the end, a codec without one).
Status checkConfig(uint8_t type, Body b);

// What an AAC track's configuration (the bytes after its sequence header's
// prefix) says of its stream.
struct AacFormat {
  int objectType = 0;  // 2 is AAC LC
  int rateIndex = 0;   // into kAacRates; 15 when the rate is written out
  int sampleRate = 0;
  int channels = 0;  // the channelConfiguration; 0 leaves the layout to the stream
};
Result<AacFormat> readAacConfig(Body asc);

}  // namespace lagwell::relay
