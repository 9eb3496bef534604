#include "relay/audio_stretcher.h"

#include <algorithm>

#include "tools/audio_splice.h"
#include "tools/audio_stretch.h"

namespace lagwell::relay {
namespace {

// What a track carries when nothing of it went out yet: a stream's usual
// AAC rate, and no less than the encoder needs to sound clean.
constexpr int kDefaultBitRate = 160'000;
constexpr int kMinBitRate = 32'000;
constexpr int kMaxBitRate = 512'000;

class CarriedStretcher final : public AudioStretcher {
 public:
  explicit CarriedStretcher(std::unique_ptr<AudioStretch> s) : s_(std::move(s)) {}
  Status push(std::span<const uint8_t> frame) override { return s_->push(frame); }
  std::vector<std::vector<uint8_t>> take() override { return s_->take(); }
  Result<std::vector<std::vector<uint8_t>>> finish() override { return s_->finish(); }
  int64_t samplesOwed() const override { return s_->outputSamplesOwed(); }

 private:
  std::unique_ptr<AudioStretch> s_;
};

// The rate a stretch or splice encodes at for what the track carried.
int encodeRate(int bitRate) { return bitRate <= 0 ? kDefaultBitRate : std::clamp(bitRate, kMinBitRate, kMaxBitRate); }

}  // namespace

Result<std::unique_ptr<AudioStretcher>> startAudioStretcher(std::span<const uint8_t> config, int bitRate, double speed,
                                                            const Context& ctx) {
  AudioStretch::Options o;
  o.config = config;
  o.bitRate = encodeRate(bitRate);
  o.tempo = speed;
  auto s = AudioStretch::start(o, ctx);
  if (!s) return s.error();
  return std::unique_ptr<AudioStretcher>(std::make_unique<CarriedStretcher>(std::move(*s)));
}

Result<std::vector<std::vector<uint8_t>>> spliceStretchedAudio(std::span<const uint8_t> config, int bitRate,
                                                               const std::vector<std::vector<uint8_t>>& stretched,
                                                               const std::vector<std::vector<uint8_t>>& own, int fade,
                                                               const Context& ctx) {
  return spliceAudio(config, encodeRate(bitRate), stretched, own, fade, ctx);
}

}  // namespace lagwell::relay
