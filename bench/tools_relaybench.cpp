// What unpacking the media tools adds to a warm start: the version folder is
// there with both files, so Install only checks two sizes.
#include <benchmark/benchmark.h>

#include "relay/tools.h"
#include "support/support.h"

namespace lagwell {
namespace {

void BM_InstallWarm(benchmark::State& state) {
  const relay::ToolSet& set = relay::embeddedTools();
  if (set.files.empty()) {
    state.SkipWithError("this build carries no tools");
    return;
  }
  testing::TempDir cache;
  if (auto t = relay::installTools(cache / "bin", set); !t) {
    state.SkipWithError(t.error().message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(relay::installTools(cache / "bin", set));
}
BENCHMARK(BM_InstallWarm)->Unit(benchmark::kMicrosecond);

// The first start: unpacking and writing about 47 MB.
void BM_InstallCold(benchmark::State& state) {
  const relay::ToolSet& set = relay::embeddedTools();
  if (set.files.empty()) {
    state.SkipWithError("this build carries no tools");
    return;
  }
  for (auto _ : state) {
    testing::TempDir cache;
    benchmark::DoNotOptimize(relay::installTools(cache / "bin", set));
  }
}
BENCHMARK(BM_InstallCold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace lagwell
