// CPU time per delivered gigabyte of the program as users run it: the
// lagwell executable with saved destinations, relaying a stream that ffmpeg
// publishes in real time as OBS would (1080p60 at 6 and 8 Mbit/s, the
// platforms' usual limits, and 1080p30 at 20 Mbit/s, all with AAC), to 1 or
// 4 destinations on one nginx-rtmp that records what arrives. Beside it in
// the same run and on the same input: nginx-rtmp pushing to the same
// destinations, and with one destination the byte pipe, the least any relay
// over loopback TCP can cost. The program's CPU is the whole process's from
// /proc (every thread, exited ones included; not the tools it starts), from
// the publish's start until its outputs have ended. Three runs each, after
// a first stream that makes the delay screen's clip.
//
// Arguments: {Mbit/s, frames per second, destinations, publisher sends each
// write at once}. ffmpeg's own way lets a small write wait for the peer's
// acknowledgement and join what follows; OBS sets TCP_NODELAY, so its
// messages arrive in more parts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/lagwell_process.h"
#include "relay_peers.h"
#include "samples.h"
#include "support/child.h"
#include "support/rtmp_peers.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr int kSeconds = 20;

struct Figures {
  double cpu = 0, delivered = 0;
  double perGB() const { return cpu / (delivered / 1e9); }
};

// The program with n saved destinations of the encoder "main", started in
// home (the first start there saves them).
struct Program {
  const testing::TempDir& home;
  int http = testing::freePort(), rtmp = testing::freePort();
  std::unique_ptr<testing::Child> child;
  fs::path dir() const { return home / ".config" / "Lagwell"; }
  Program(const testing::TempDir& at, const bench::Destinations& dest, int n) : home(at) {
    const bool first = !fs::exists(dir() / "settings-test.json");
    if (first) testing::writeFile(dir() / "settings-test.json", R"({"v": 2, "encoders": [{"name": "main"}]})");
    fs::remove(dir() / "lagwell.log");
    child = testing::startLagwell(home, {"-test", "-noopen", "-http", fmt::format("127.0.0.1:{}", http), "-rtmp",
                                         fmt::format("127.0.0.1:{}", rtmp)});
    // Up, and done unpacking the media tools into its fresh cache, which a
    // first start does once: the figures are the stream's.
    testing::eventually(
        [&] {
          const std::string log = testing::readFile(dir() / "lagwell.log");
          return log.find("Control page:") != std::string::npos && log.find("ffmpeg: ") != std::string::npos;
        },
        60s);
    if (!first) return;
    // Saved as a user saves them, each with a key of its own: OBS's key
    // goes to one platform only.
    const std::string token = testing::readFile(dir() / "token");
    httplib::Client api("127.0.0.1", http);
    for (int i = 1; i <= n; ++i) {
      const nlohmann::json d{{"platform", "custom"},
                             {"source", {{"encoder", "main"}}},
                             {"manual", false},
                             {"server", dest.url(i)},
                             {"key", fmt::format("k{}", i)}};
      api.Post("/" + token + "/destinations", d.dump(), "application/json");
    }
  }
  // Nothing comes in and nothing goes out.
  bool quiet() {
    const std::string token = testing::readFile(dir() / "token");
    auto r = httplib::Client("127.0.0.1", http).Get("/" + token + "/status");
    if (!r || r->status != 200) return false;
    const auto s = nlohmann::json::parse(r->body, nullptr, false);
    return s.is_object() && s["inputs"].empty() && s["outputs"].empty();
  }
};

void BM_ProgramCpuPerDeliveredGigabyte(benchmark::State& state) {
  const int mbps = static_cast<int>(state.range(0)), fps = static_cast<int>(state.range(1));
  const int n = static_cast<int>(state.range(2));
  const bool noDelay = state.range(3) != 0;
  testing::TempDir dir;
  const auto file = bench::make1080pSample(dir, {.mbps = mbps,
                                                 .fps = fps,
                                                 .seconds = kSeconds,
                                                 .everyPictureDiffers = true,
                                                 .audio = "sine=frequency=440:sample_rate=48000",
                                                 .audioKbps = 160});
  const double offered = static_cast<double>(fs::file_size(file)) * n;
  bench::Destinations dest(dir.path(), n);
  Figures lw, ng, pipe;
  // A first stream, not counted: it makes the delay screen's clip for this
  // stream format, which stays in the program's cache as it does in a
  // user's after their first stream (what making one costs is the slate
  // benchmark's).
  testing::TempDir home;
  {
    Program p(home, dest, n);
    bench::publish(dir, file, 1, true, fmt::format("rtmp://127.0.0.1:{}/main/k", p.rtmp));
    testing::eventually(
        [&] { return testing::readFile(p.dir() / "lagwell.log").find("delay screen ready") != std::string::npos; },
        60s);
    (void)dest.settle();
  }
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      {
        Program p(home, dest, n);
        const pid_t pid = static_cast<pid_t>(p.child->pid());
        const double before = bench::processCpu(pid);
        bench::publish(dir, file, 1, true, fmt::format("rtmp://127.0.0.1:{}/main/k", p.rtmp), noDelay);
        // Asked seldom: each question is work the program counts.
        for (int i = 0; i < 240 && !p.quiet(); ++i) std::this_thread::sleep_for(250ms);
        const double cpu = bench::processCpu(pid) - before;
        const auto got = static_cast<double>(dest.settle());
        lw.cpu += cpu;
        lw.delivered += got;
        bench::reportRun(run, "lagwell", cpu, got, offered);
      }
      {
        bench::Nginx relay(dir / fmt::format("push{}", run), bench::pushApplication(dest, n));
        const pid_t pid = static_cast<pid_t>(relay.child->pid());
        const double before = bench::processCpu(pid);
        bench::publish(dir, file, 1, true, fmt::format("rtmp://127.0.0.1:{}/main/k", relay.port), noDelay);
        const auto got = static_cast<double>(dest.settle());
        const double cpu = bench::processCpu(pid) - before;
        ng.cpu += cpu;
        ng.delivered += got;
        bench::reportRun(run, "nginx-rtmp", cpu, got, offered);
      }
      if (n == 1) {
        bench::BytePipe bp(dest.port());
        bench::publish(dir, file, 1, true, bp.url("d1/k"), noDelay);
        const double cpu = bp.finish();
        const auto got = static_cast<double>(dest.settle());
        pipe.cpu += cpu;
        pipe.delivered += got;
        bench::reportRun(run, "byte pipe", cpu, got, offered);
      }
    }
  }
  state.counters["lagwell_cpu_s_per_GB"] = lw.perGB();
  state.counters["nginx_cpu_s_per_GB"] = ng.perGB();
  state.counters["ratio"] = lw.perGB() / ng.perGB();
  if (pipe.delivered > 0) {
    state.counters["pipe_cpu_s_per_GB"] = pipe.perGB();
    state.counters["ratio_to_pipe"] = lw.perGB() / pipe.perGB();
  }
  state.counters["lagwell_delivered_pct"] = 100 * lw.delivered / (offered * kRuns);
  state.counters["nginx_delivered_pct"] = 100 * ng.delivered / (offered * kRuns);
}
BENCHMARK(BM_ProgramCpuPerDeliveredGigabyte)
    ->ArgNames({"mbps", "fps", "dests", "nodelay"})
    ->Args({6, 60, 1, 0})
    ->Args({8, 60, 1, 0})
    ->Args({20, 30, 1, 0})
    ->Args({8, 60, 4, 0})
    ->Args({20, 30, 4, 0})
    ->Args({6, 60, 1, 1})
    ->Args({8, 60, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace lagwell
