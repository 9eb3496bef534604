// How late packets leave: the time a destination receives each packet minus
// (its arrival at the relay + the delay), with a 30 s delay and four
// destinations; and resident memory with a 60 s delay at 20 Mbit/s, in RAM
// and with drive-only on.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "e2e/relay_harness.h"
#include "samples.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/multitrack.h"
#include "support/rtmp_sink.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

struct Run {
  std::vector<std::unique_ptr<testing::RtmpSink>> sinks;
  std::unique_ptr<testing::RelayHarness> relay;
  Run(int destinations, Duration delay) {
    for (int i = 0; i < destinations; ++i) sinks.push_back(std::make_unique<testing::RtmpSink>());
    relay = std::make_unique<testing::RelayHarness>(testing::routesToEach(sinks), delay);
    relay->ctrl.arm();
  }
};

void BM_Lateness(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Run run(4, 30s);
    testing::PublishOptions o;
    o.url = run.relay->url("main") + "#obs";
    o.tags = testing::readFlvTags(testing::sampleFlv());
    o.loops = seconds / 3;
    testing::FlvPublisher pub(o);
    const auto start = Clock::now();
    pub.start();
    (void)pub.wait(std::chrono::seconds(seconds + 60));
    std::vector<double> late;
    for (auto& s : run.sinks) {
      (void)s->waitForEnd(0, 60s);
      for (const auto& m : s->messages(0)) {
        if (m.type == 18) continue;
        late.push_back(std::chrono::duration<double, std::milli>(m.arrival - (start + m.timestamp) - 30s).count());
      }
    }
    std::sort(late.begin(), late.end());
    // The encoder paces from its publish, a few ms after start: no packet can
    // leave before its due time, so the earliest one measures that offset.
    const double offset = late.front();
    for (double& l : late) l -= offset;
    state.counters["encoder_offset_ms"] = offset;
    state.counters["p50_ms"] = late[late.size() / 2];
    state.counters["p99_ms"] = late[late.size() * 99 / 100];
    state.counters["max_ms"] = late.back();
    state.counters["packets"] = static_cast<double>(late.size());
  }
}
BENCHMARK(BM_Lateness)->Arg(45)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 20 Mbit/s for most of a minute: a 1080p stream with a high bit rate, looped.
void BM_MemoryAt20Mbps(benchmark::State& state) {
  const bool driveOnly = state.range(0) != 0;
  testing::TempDir dir;
  const auto file = bench::make1080pSample(dir, {.seconds = 5});
  for (auto _ : state) {
    Run run(1, 60s);
    run.relay->storage.configure(768LL << 20, driveOnly, run.relay->dir.path());
    testing::PublishOptions o;
    o.url = run.relay->url("main") + "#obs";
    o.tags = testing::readFlvTags(file);
    o.loops = 15;
    testing::FlvPublisher pub(o);
    const int64_t before = residentBytes();
    pub.start();
    int64_t peakExtra = 0, buffered = 0, atBuffered = 0;
    // Sampled while the delay still holds everything back, so the sink has
    // received (and kept) nothing yet.
    for (int i = 0; i < 57 && pub.running(); ++i) {
      std::this_thread::sleep_for(1s);
      const int64_t extra = residentBytes() - before;
      const auto st = run.relay->storage.status();
      if (extra > peakExtra) {
        peakExtra = extra;
        atBuffered = st.ramUsed;
      }
      buffered = std::max<int64_t>(buffered, st.ramUsed + st.diskUsed);
    }
    pub.abort();
    state.counters["rss_growth_MB"] = static_cast<double>(peakExtra) / 1e6;
    state.counters["ram_bodies_MB"] = static_cast<double>(atBuffered) / 1e6;
    state.counters["buffered_MB"] = static_cast<double>(buffered) / 1e6;
    if (atBuffered > 0)
      state.counters["overhead_pct"] =
          100.0 * static_cast<double>(peakExtra - atBuffered) / static_cast<double>(atBuffered);
  }
}
BENCHMARK(BM_MemoryAt20Mbps)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace lagwell
