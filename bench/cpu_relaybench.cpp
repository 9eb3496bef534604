// CPU time per relayed gigabyte: ffmpeg sends one high-rate stream as fast as
// it can to the relay, which sends it on to four destinations on one
// nginx-rtmp; the same input through nginx-rtmp's own push to the same four
// destinations, measured in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "e2e/relay_harness.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "samples.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;

// CPU seconds (user + system) a process used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Nginx {
  int port = testing::freePort();
  std::unique_ptr<testing::Child> child;
  Nginx(const std::filesystem::path& dir, const std::string& apps) {
    std::filesystem::create_directories(dir);
    testing::writeFile(dir / "nginx.conf",
                       fmt::format("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                   "daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
                                   "events {{ worker_connections 64; }}\n"
                                   "rtmp {{ server {{ listen 127.0.0.1:{1}; chunk_size 4096;\n{2} }} }}\n",
                                   dir.string(), port, apps));
    child = std::make_unique<testing::Child>(
        std::vector<std::string>{"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c", (dir / "nginx.conf").string()},
        dir);
    testing::waitForPort(port);
  }
};

constexpr int kLoops = 8;  // 8 x 10 s at 20 Mbit/s: about 200 MB in, 800 MB out

void publish(const testing::TempDir& dir, const std::filesystem::path& file, const std::string& url) {
  testing::Child ff({"ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", std::to_string(kLoops - 1), "-i", file.string(),
                     "-c", "copy", "-f", "flv", url},
                    dir.path());
  (void)ff.wait(600s);
}

void BM_CpuPerGigabyte(benchmark::State& state) {
  testing::TempDir dir;
  const auto file = bench::make20MbpsSample(dir, 10);
  const double outGB = 4.0 * static_cast<double>(std::filesystem::file_size(file)) * kLoops / 1e9;
  std::string destApps;
  for (int i = 1; i <= 4; ++i) destApps += fmt::format("  application d{} {{ live on; }}\n", i);
  Nginx dest(dir / "dest", destApps);
  for (auto _ : state) {
    // Lagwell, in this process: its CPU is this process's.
    {
      testing::RelayHarness relay([&](const std::string&, const std::string&) -> Result<std::vector<relay::Route>> {
        std::vector<relay::Route> rs;
        for (int i = 1; i <= 4; ++i) {
          rs.push_back(testing::routeTo(fmt::format("d{}", i), fmt::format("rtmp://127.0.0.1:{}/d{}#k", dest.port, i)));
        }
        return rs;
      });
      const double before = cpuSeconds(::getpid());
      publish(dir, file, relay.url("main/k"));
      while (!relay.server->Inputs().empty() || !relay.server->Status().empty()) std::this_thread::sleep_for(50ms);
      state.counters["lagwell_cpu_s_per_GB"] = (cpuSeconds(::getpid()) - before) / outGB;
    }
    // nginx-rtmp relaying the same input with push.
    std::string push;
    for (int i = 1; i <= 4; ++i) push += fmt::format(" push rtmp://127.0.0.1:{}/d{}/k;", dest.port, i);
    Nginx relayNginx(dir / "push", "  application main { live on;" + push + " }\n");
    const double before = cpuSeconds(relayNginx.child->pid());
    publish(dir, file, fmt::format("rtmp://127.0.0.1:{}/main/k", relayNginx.port));
    std::this_thread::sleep_for(2s);
    state.counters["nginx_cpu_s_per_GB"] = (cpuSeconds(relayNginx.child->pid()) - before) / outGB;
    state.counters["out_GB"] = outGB;
  }
}
BENCHMARK(BM_CpuPerGigabyte)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace lagwell
