// The data path's thread hop: a cursor's Wake is notified once per packet by
// the ingest thread and waited on by the sender. A notify while the sender is
// busy must stay cheap, and a hop to a sleeping sender costs what the system
// charges for one sleep and one wake.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/signal.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;

// The sender is busy: notifies pile up into one pending wake-up.
void BM_WakeNotifyWhileBusy(benchmark::State& state) {
  Wake w;
  for (auto _ : state) {
    w.notify();
    benchmark::DoNotOptimize(w.take());
  }
}
BENCHMARK(BM_WakeNotifyWhileBusy);

// Two threads take turns, each sleeping until the other wakes it: one
// iteration is two hops.
void BM_WakePingPong(benchmark::State& state) {
  Wake ping, pong;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      if (ping.waitFor(100ms)) pong.notify();
    }
  });
  for (auto _ : state) {
    ping.notify();
    while (!pong.waitFor(1s)) {
    }
  }
  stop = true;
  other.join();
}
BENCHMARK(BM_WakePingPong)->UseRealTime();

}  // namespace
}  // namespace lagwell
