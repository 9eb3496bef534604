// What the timeline asks of a time-stretcher while the delay moves by speed:
// one audio track played slower or faster with its pitch kept, encoded again
// as it came in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace lagwell::relay {

class AudioStretcher {
 public:
  virtual ~AudioStretcher() = default;
  // One raw AAC frame: an audio message's body after its prefix.
  virtual Status push(std::span<const uint8_t> frame) = 0;
  // The stretched frames ready so far, raw, in order; never waits.
  virtual std::vector<std::vector<uint8_t>> take() = 0;
  // No more input: the frames still to come, once the stretcher is done.
  virtual Result<std::vector<std::vector<uint8_t>>> finish() = 0;
  // The samples the input so far comes to at the stretch's speed: the last
  // frame out holds only what is left of them, the rest is the encoder's padding.
  virtual int64_t samplesOwed() const = 0;
};

// The carried ffmpeg's stretcher for a track of this AAC configuration (the
// sequence start after its prefix), at about the bit rate it carried (0:
// not known yet), until ctx ends.
Result<std::unique_ptr<AudioStretcher>> startAudioStretcher(std::span<const uint8_t> config, int bitRate, double speed,
                                                            const Context& ctx);
// The carried ffmpeg's splice of a stretch's end into the track's own audio
// (tools/audio_splice.h), at the same rate a stretcher would encode at.
Result<std::vector<std::vector<uint8_t>>> spliceStretchedAudio(std::span<const uint8_t> config, int bitRate,
                                                               const std::vector<std::vector<uint8_t>>& stretched,
                                                               const std::vector<std::vector<uint8_t>>& own, int fade,
                                                               const Context& ctx);

}  // namespace lagwell::relay
