#include "tools/audio_splice.h"

#include <fmt/format.h>

#include <algorithm>

#include "media/adts.h"
#include "media/codec_config.h"
#include "platform/process.h"
#include "tools/audio_stretch.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

constexpr int kFrame = kAacFrameSamples;
// Long enough for ffmpeg to start and make two frames on a loaded machine.
constexpr auto kSpliceTimeout = std::chrono::seconds(10);

// Decoded, frame 0 only primes the decoder (its output mixes in what came
// before it) and frame 3 likewise for the stream's own side: the stretched
// side is frames 1-2, the own side 4-6, the last stretched frame and the
// first own one (the same moment of the stream) crossfaded. The encoder's
// first frame is its priming, its next covers the priming's silence, and its
// last the padding after the end: the two between are kept.
// A shorter crossfade ends the stretched side as early: the encoder's frames
// still fall where the stream's do.
std::string graph(int fade) {
  return fmt::format(
      "[0:a]asplit=2[s][o];"
      "[s]atrim=start_sample={}:end_sample={},asetpts=PTS-STARTPTS[a];"
      "[o]atrim=start_sample={}:end_sample={},asetpts=PTS-STARTPTS[b];"
      "[a][b]acrossfade=ns={}:c1=tri:c2=tri",
      kFrame, 2 * kFrame + fade, 4 * kFrame, 7 * kFrame, fade);
}

}  // namespace

SpliceFade spliceFade(int64_t owed, int64_t frames) {
  constexpr int64_t kPlacing = 240;
  const int64_t left = std::clamp<int64_t>(owed - kFrame * (frames - 1), 0, kFrame);
  if (left - kPlacing >= kFrame / 4) return {static_cast<int>(left - kPlacing), false};
  return {static_cast<int>(kFrame - std::max<int64_t>(0, kPlacing - left)), true};
}

Result<std::vector<std::vector<uint8_t>>> spliceAudio(Body config, int bitRate,
                                                      const std::vector<std::vector<uint8_t>>& stretched,
                                                      const std::vector<std::vector<uint8_t>>& own, int fade,
                                                      const Context& ctx) {
  fade = std::clamp(fade, 64, kFrame);
  if (stretched.size() != kSpliceStretched || own.size() != kSpliceOwn)
    return errorf("audio splice: {} stretched and {} own frames", stretched.size(), own.size());
  auto f = readAacConfig(config);
  if (!f) return Error::wrap("audio splice", f.error());
  if (auto st = checkAdtsFormat(*f); !st) return Error::wrap("audio splice", st.error());
  std::vector<uint8_t> in;
  for (const auto* side : {&stretched, &own}) {
    for (const auto& frame : *side) {
      if (auto st = appendAdts(in, *f, frame); !st) return Error::wrap("audio splice", st.error());
    }
  }
  platform::Process::Options po;
  po.argv = {toolPath("ffmpeg"),
             "-hide_banner",
             "-nostats",
             "-loglevel",
             "error",
             "-xerror",
             "-f",
             "aac",
             "-i",
             "pipe:0",
             "-filter_complex",
             graph(fade),
             "-c:a",
             "aac",
             "-b:a",
             std::to_string(bitRate),
             "-ar",
             std::to_string(f->sampleRate),
             "-ac",
             std::to_string(f->channels),
             "-f",
             "adts",
             "pipe:4"};
  po.stdinPipe = true;
  po.output = platform::Process::Output::ErrOnly;
  po.devtoolsPipe = true;  // ffmpeg writes pipe:4
  const Context run = ctx.child(std::chrono::steady_clock::now() + kSpliceTimeout);
  auto p = platform::Process::start(std::move(po), run);
  if (!p) return Error::wrap("audio splice", p.error());
  if (auto st = (*p)->write(in); !st) return Error::wrap("audio splice: write to ffmpeg", st.error());
  (*p)->closeStdin();
  AdtsReader reader;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = (*p)->receiveDevtools(buf, run);
    if (!n) return Error::wrap("audio splice: read ffmpeg's output", n.error());
    if (*n == 0) break;
    if (auto st = reader.feed(std::span(buf.data(), *n), out); !st) return Error::wrap("audio splice", st.error());
  }
  if (auto st = (*p)->wait(); !st) {
    return Error::wrap("audio splice: ffmpeg", Error(st.error().message() + ": " + (*p)->output()));
  }
  // Priming, over the priming's silence, the two kept, over the padding.
  if (out.size() < 4) return errorf("audio splice: ffmpeg made {} frames", out.size());
  return std::vector<std::vector<uint8_t>>{out[2], out[3]};
}

}  // namespace lagwell::relay
