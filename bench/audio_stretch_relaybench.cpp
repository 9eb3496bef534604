// CPU of the audio stretch per second of 48 kHz stereo AAC at 160 kb/s, as
// % of one core: ffmpeg decoding, stretching (atempo at 0.93) and encoding
// again, plus this process's threads that feed and read it. Beside it in the
// same run, on the same input, the floor: the carried ffmpeg decoding and
// encoding that input with no stretch. The input is pink noise under a tone,
// which keeps the encoder busier than a tone alone, as music does.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "support/aac_tone.h"
#include "support/child.h"
#include "support/probe.h"
#include "support/support.h"
#include "tools/audio_stretch.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;

constexpr int kSeconds = 30;
constexpr int kBitRate = 160000;
// Frames in flight at most: ffmpeg is fed as fast as it takes them.
constexpr int64_t kAhead = 200;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
// CPU seconds of this process's threads and of its reaped children.
double cpuSoFar() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

bool stretch(const testing::AacTrack& in, benchmark::State& state) {
  auto s = relay::AudioStretch::start({in.config, kBitRate, 0.93}, Context());
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return false;
  }
  int64_t taken = 0;
  for (size_t i = 0; i < in.frames.size(); i++) {
    if (auto st = (*s)->push(in.frames[i]); !st) {
      state.SkipWithError(st.error().message().c_str());
      return false;
    }
    taken += static_cast<int64_t>((*s)->take().size());
    while (static_cast<int64_t>(i) - taken > kAhead && (*s)->waitReady(relay::AudioStretch::Clock::now() + 5s))
      taken += static_cast<int64_t>((*s)->take().size());
  }
  if (auto rest = (*s)->finish(); !rest) {
    state.SkipWithError(rest.error().message().c_str());
    return false;
  }
  return true;
}

bool floorRun(const std::filesystem::path& dir, const std::string& ffmpeg, benchmark::State& state) {
  // aformat to AAC's own sample format changes nothing: the graph ffmpeg
  // would make without a filter.
  testing::Child c({ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "aac", "-i",
                    (dir / "source.aac").string(), "-af", "aformat=sample_fmts=fltp", "-c:a", "aac", "-b:a",
                    std::to_string(kBitRate), "-f", "adts", (dir / "floor.aac").string()},
                   dir);
  if (c.wait(60s) != 0) {
    state.SkipWithError(("the floor's ffmpeg failed: " + c.err()).c_str());
    return false;
  }
  return true;
}

void BM_AudioStretchCpu(benchmark::State& state) {
  const std::string ffmpeg = testing::builtTool("ffmpeg");
  if (ffmpeg.empty()) {
    state.SkipWithError("needs the built tools (scripts/ffmpeg.sh)");
    return;
  }
  relay::setTools({{"ffmpeg", ffmpeg}});
  testing::TempDir dir;
  const auto in =
      testing::aacOf(dir.path(),
                     fmt::format("anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration={0}[n];"
                                 "sine=frequency=1000:sample_rate=48000:duration={0}[t];[n][t]amix=inputs=2",
                                 kSeconds),
                     2, kBitRate);
  if (in.frames.empty()) {
    state.SkipWithError("no input");
    return;
  }
  const double audio = static_cast<double>(in.frames.size()) * relay::kAacFrameSamples / 48000;
  double stretchCpu = 0, floorCpu = 0;
  int runs = 0;
  for (auto _ : state) {
    const double t0 = cpuSoFar();
    if (!stretch(in, state)) break;
    const double t1 = cpuSoFar();
    if (!floorRun(dir.path(), ffmpeg, state)) break;
    const double t2 = cpuSoFar();
    stretchCpu += t1 - t0;
    floorCpu += t2 - t1;
    runs++;
  }
  relay::setTools({});
  if (runs == 0) return;
  state.counters["stretch_pct_of_core"] = 100 * stretchCpu / (audio * runs);
  state.counters["floor_pct_of_core"] = 100 * floorCpu / (audio * runs);
  state.counters["ratio"] = stretchCpu / floorCpu;
}
BENCHMARK(BM_AudioStretchCpu)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace lagwell
