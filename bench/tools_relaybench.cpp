// What unpacking the media tools adds to a warm start: the version folder is
// there with both files, so Install only checks two sizes. And the memory
// of the program's first start, as a user starts it: the peak while it
// unpacks beside what it settles at.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "e2e/lagwell_process.h"
#include "support/support.h"
#include "tools/tools.h"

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

// A field of /proc/<pid>/status in MB.
double statusMB(int64_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

void BM_FirstStartMemory(benchmark::State& state) {
  double peak = 0, settled = 0;
  for (auto _ : state) {
    testing::TempDir home;
    auto lagwell =
        testing::startLagwell(home, {"-test", "-noopen", "-http", fmt::format("127.0.0.1:{}", testing::freePort()),
                                     "-rtmp", fmt::format("127.0.0.1:{}", testing::freePort())});
    // Unpacked: both tools in their version folder, and a moment more.
    const bool unpacked = testing::eventually(
        [&] {
          std::error_code ec;
          for (const auto& d : std::filesystem::directory_iterator(home / ".cache" / "Lagwell" / "bin", ec)) {
            if (std::filesystem::exists(d.path() / "ffprobe")) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!unpacked) {
      state.SkipWithError("the tools were never unpacked");
      return;
    }
    peak = statusMB(lagwell->pid(), "VmHWM");
    settled = statusMB(lagwell->pid(), "VmRSS");
  }
  state.counters["peak_mb"] = peak;
  state.counters["settled_mb"] = settled;
}
BENCHMARK(BM_FirstStartMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace lagwell
