// CPU time per delivered gigabyte of the Windows program under Wine beside
// the Linux program, in one run on the same input: each relays a 1080p30
// 20 Mbit/s stream with AAC, in real time, through a -target route to one
// nginx-rtmp destination that records what arrives. Both are the programs as
// users start them; their CPU is read from /proc for the whole process (all
// threads, exited ones included). Under Wine the Wine server's CPU in the
// same span is counted too, as every wait and socket call of the program
// passes through it. This is Wine's overhead, for the record.
//
// Needs LAGWELL_WINDOWS_BINARY (lagwell.exe) and WINEPREFIX, as
// scripts/windows.sh sets them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>

#include "e2e/lagwell_process.h"
#include "relay_peers.h"
#include "samples.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr int kSampleSeconds = 20;

// The Wine server's process, found by its name; 0 when none runs.
pid_t wineServer() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c.starts_with("wineserver")) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

struct Figures {
  double cpu = 0, server = 0, delivered = 0;
};

// One run of a program: started, fed the sample once OBS's address answers,
// and stopped once the destination's recording stops growing.
void relayOnce(const std::vector<std::string>& argv, const fs::path& log, bool underWine, const testing::TempDir& dir,
               const fs::path& sample, bench::Destinations& dest, int rtmpPort, Figures& f) {
  fs::remove(log);
  testing::Child program(argv, dir.path());
  if (!testing::eventually([&] { return testing::readFile(log).find("Control page: ") != std::string::npos; }, 60s))
    throw std::runtime_error("the program did not start: " + program.err());
  const pid_t server = underWine ? wineServer() : 0;
  const double cpu0 = bench::processCpu(static_cast<pid_t>(program.pid()));
  const double server0 = server != 0 ? bench::processCpu(server) : 0;
  bench::publish(dir, sample, 1, true, fmt::format("rtmp://127.0.0.1:{}/cam/k", rtmpPort));
  const auto got = static_cast<double>(dest.settle());
  const double cpu = bench::processCpu(static_cast<pid_t>(program.pid())) - cpu0;
  const double serverCpu = server != 0 ? bench::processCpu(server) - server0 : 0;
  program.kill(SIGINT);
  (void)program.wait(30s);
  f.cpu += cpu;
  f.server += serverCpu;
  f.delivered += got;
  fmt::print(stderr, "{}: {:.2f} s CPU (+{:.2f} s Wine server), {:.0f} MB delivered, {:.2f} s/GB\n",
             underWine ? "lagwell.exe under Wine" : "lagwell on Linux", cpu, serverCpu, got / 1e6,
             (cpu + serverCpu) / (got / 1e9));
}

void BM_WineCpuPerDeliveredGigabyte(benchmark::State& state) {
  const char* exe = std::getenv("LAGWELL_WINDOWS_BINARY");
  const char* prefix = std::getenv("WINEPREFIX");
  if (exe == nullptr || prefix == nullptr) {
    state.SkipWithError("needs LAGWELL_WINDOWS_BINARY and WINEPREFIX (scripts/windows.sh)");
    return;
  }
  testing::TempDir dir;
  const auto sample = bench::make1080pSample(dir, {.seconds = kSampleSeconds});
  bench::Destinations dest(dir.path(), 1);
  const std::string target = "cam=" + dest.url(1);
  const int rtmpPort = testing::freePort(), httpPort = testing::freePort();
  const std::vector<std::string> common = {"-test",   "-noopen",
                                           "-rtmp",   fmt::format("127.0.0.1:{}", rtmpPort),
                                           "-http",   fmt::format("127.0.0.1:{}", httpPort),
                                           "-target", target};
  // The Linux program with a home of its own; the Windows one in the prefix's
  // profile, whose one user Wine names after ours.
  testing::TempDir home;
  std::vector<std::string> linuxArgv = {
      "env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_CACHE_HOME", "HOME=" + home.path().string(), LAGWELL_BINARY};
  linuxArgv.insert(linuxArgv.end(), common.begin(), common.end());
  std::vector<std::string> wineArgv = {"wine", exe};
  wineArgv.insert(wineArgv.end(), common.begin(), common.end());
  fs::path wineLog;
  for (const auto& e : fs::directory_iterator(fs::path(prefix) / "drive_c" / "users")) {
    if (e.path().filename() != "Public") wineLog = e.path() / "AppData" / "Roaming" / "Lagwell" / "lagwell.log";
  }
  Figures lin, win;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      relayOnce(linuxArgv, home / ".config" / "Lagwell" / "lagwell.log", false, dir, sample, dest, rtmpPort, lin);
      relayOnce(wineArgv, wineLog, true, dir, sample, dest, rtmpPort, win);
    }
  }
  const double offered = static_cast<double>(fs::file_size(sample)) * kRuns;
  const double linPerGB = lin.cpu / (lin.delivered / 1e9);
  const double winPerGB = win.cpu / (win.delivered / 1e9);
  const double winAllPerGB = (win.cpu + win.server) / (win.delivered / 1e9);
  state.counters["linux_cpu_s_per_GB"] = linPerGB;
  state.counters["wine_cpu_s_per_GB"] = winPerGB;
  state.counters["wine_with_server_cpu_s_per_GB"] = winAllPerGB;
  state.counters["ratio"] = winAllPerGB / linPerGB;
  state.counters["linux_delivered_pct"] = 100 * lin.delivered / offered;
  state.counters["wine_delivered_pct"] = 100 * win.delivered / offered;
}
BENCHMARK(BM_WineCpuPerDeliveredGigabyte)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace lagwell
