// CPU time per delivered gigabyte, Lagwell against nginx-rtmp in one run: the
// same 20 Mbit/s input, published by ffmpeg in real time (-re) or as fast as
// it goes, relayed to 1 or 4 destinations on one nginx-rtmp that records what
// arrives. Bytes are counted in those recordings, so a relay that drops media
// to keep up gets no credit for what it dropped. Wake-ups are voluntary
// context switches of the relay process; per message and destination they
// show how often the data path sleeps and is woken. The relay's figures leave
// out the benchmark's own thread.
//
// With one destination the run also prices a byte pipe between ffmpeg and the
// destination (no RTMP work at all, one receive and one send per wake-up):
// the least any relay of this stream over loopback TCP can cost, which puts
// both relays' figures in proportion.
//
// Arguments: {real time (1) or full speed (0), destinations}.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "e2e/relay_harness.h"
#include "platform/tcp_listener.h"
#include "relay_peers.h"
#include "rtmp/conn.h"
#include "samples.h"
#include "support/child.h"
#include "support/rtmp_peers.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::BytePipe;
using bench::Destinations;
using bench::Nginx;
using bench::processUsage;
using bench::publish;
using bench::Usage;

constexpr int kRuns = 3;
constexpr int kSampleSeconds = 10;

// CPU seconds and voluntary context switches of the relay in this process:
// every thread's, exited ones included, less this thread's, which only runs
// the benchmark (it polls for the publisher's end).
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
rusage usageOf(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u;
}
double cpu(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }
Usage relayUsage() {
  const rusage all = usageOf(RUSAGE_SELF), mine = usageOf(RUSAGE_THREAD);
  return {cpu(all) - cpu(mine), static_cast<double>(all.ru_nvcsw - mine.ru_nvcsw)};
}

struct Figures {
  double cpu = 0, delivered = 0, wakeups = 0;
};

void BM_CpuPerDeliveredGigabyte(benchmark::State& state) {
  const bool realTime = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  const int loops = realTime ? 2 : 8;
  testing::TempDir dir;
  const auto file = bench::make1080pSample(dir, {.seconds = kSampleSeconds});
  // Each tag of the file is one message; the recordings hold the same tags.
  const double offered = static_cast<double>(fs::file_size(file)) * loops * n;
  const double messages = static_cast<double>(testing::readFlvTags(file).size()) * loops * n;
  Destinations dest(dir.path(), n);
  Figures lw, ng, pipe;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      {
        // Lagwell in this process: its CPU is this process's.
        testing::RelayHarness relay(
            [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
              std::vector<relay::OutputRequest> rs;
              for (int i = 1; i <= n; ++i) rs.push_back(testing::routeTo(fmt::format("d{}", i), dest.url(i) + "#k"));
              return rs;
            });
        const Usage u0 = relayUsage();
        publish(dir, file, loops, realTime, relay.url("main/k"));
        while (!relay.server->inputs().empty() || !relay.server->status().empty()) std::this_thread::sleep_for(50ms);
        const Usage u1 = relayUsage();
        const double cpu = u1.cpu - u0.cpu, w = u1.wakeups - u0.wakeups;
        const auto got = static_cast<double>(dest.settle());
        lw.cpu += cpu;
        lw.delivered += got;
        lw.wakeups += w;
        bench::reportRun(run, "lagwell", cpu, got, offered);
      }
      {
        bench::Nginx relay(dir / fmt::format("push{}", run), bench::pushApplication(dest, n));
        const pid_t pid = relay.child->pid();
        const Usage u0 = processUsage(pid);
        publish(dir, file, loops, realTime, fmt::format("rtmp://127.0.0.1:{}/main/k", relay.port));
        const auto got = static_cast<double>(dest.settle());
        const Usage u1 = processUsage(pid);
        const double cpu = u1.cpu - u0.cpu, w = u1.wakeups - u0.wakeups;
        ng.cpu += cpu;
        ng.delivered += got;
        ng.wakeups += w;
        bench::reportRun(run, "nginx-rtmp", cpu, got, offered);
      }
      if (n == 1) {
        BytePipe bp(dest.port());
        publish(dir, file, loops, realTime, bp.url("d1/k"));
        const double cpu = bp.finish();
        const auto got = static_cast<double>(dest.settle());
        pipe.cpu += cpu;
        pipe.delivered += got;
        bench::reportRun(run, "byte pipe", cpu, got, offered);
      }
    }
  }
  const double lwPerGB = lw.cpu / (lw.delivered / 1e9), ngPerGB = ng.cpu / (ng.delivered / 1e9);
  state.counters["lagwell_cpu_s_per_GB"] = lwPerGB;
  state.counters["nginx_cpu_s_per_GB"] = ngPerGB;
  state.counters["ratio"] = lwPerGB / ngPerGB;
  if (pipe.delivered > 0) {
    state.counters["pipe_cpu_s_per_GB"] = pipe.cpu / (pipe.delivered / 1e9);
    state.counters["pipe_ratio"] = state.counters["pipe_cpu_s_per_GB"] / ngPerGB;
  }
  state.counters["lagwell_delivered_pct"] = 100 * lw.delivered / (offered * kRuns);
  state.counters["nginx_delivered_pct"] = 100 * ng.delivered / (offered * kRuns);
  state.counters["lagwell_wakeups_per_msg_dest"] = lw.wakeups / (messages * kRuns);
  state.counters["nginx_wakeups_per_msg_dest"] = ng.wakeups / (messages * kRuns);
}
BENCHMARK(BM_CpuPerDeliveredGigabyte)
    ->ArgNames({"realtime", "dests"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace lagwell
