// CPU of a recording: one 20 Mbit/s stream sent as fast as it goes to the
// relay, which records it to MP4 through its ffmpeg; the same stream sent to
// a plain "ffmpeg -listen 1 -i rtmp://... -c copy" recording, in the same run.
// Both arms write a whole MP4 of every frame.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/relay_harness.h"
#include "samples.h"
#include "support/child.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "tools/tools.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  if (line.empty()) return -1;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of every ffmpeg this process started for recording, read
// every 20 ms until it ends (the last reading is at most 20 ms short).
class ChildCpu {
 public:
  explicit ChildCpu(std::string comm) : comm_(std::move(comm)), t_([this] { loop(); }) {}
  ~ChildCpu() { (void)total(); }
  double total() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    double s = 0;
    for (const auto& [pid, cpu] : seen_) s += cpu;
    return s;
  }

 private:
  void loop() {
    while (!stop_) {
      for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        pid_t pid;
        while (in >> pid) {
          std::ifstream c(fmt::format("/proc/{}/comm", pid));
          std::string name;
          std::getline(c, name);
          if (name != comm_) continue;
          if (const double cpu = cpuSeconds(pid); cpu >= 0) seen_[pid] = std::max(seen_[pid], cpu);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string comm_;
  std::map<pid_t, double> seen_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

constexpr int kLoops = 10;  // 10 x 10 s at 20 Mbit/s: about 260 MB

// Listening on the loopback port, seen without connecting: a "-listen 1"
// ffmpeg takes the first connection as its one client.
bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, addr, rem, st;
    f >> sl >> addr >> rem >> st;
    if (addr == local && st == "0A") return true;
  }
  return false;
}

void publish(const testing::TempDir& dir, const fs::path& file, const std::string& url) {
  testing::Child ff({"ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", std::to_string(kLoops - 1), "-i",
                     file.string(), "-c", "copy", "-f", "flv", url},
                    dir.path());
  (void)ff.wait(600s);
}

void BM_RecordingCpu(benchmark::State& state) {
  const std::string built = testing::builtTool("ffmpeg");
  if (built.empty()) {
    state.SkipWithError("needs the built tools (scripts/ffmpeg.sh)");
    return;
  }
  testing::TempDir dir;
  const auto file = bench::make1080pSample(dir, {.seconds = 10});
  const double inGB = static_cast<double>(fs::file_size(file)) * kLoops / 1e9;
  relay::setTools({{"ffmpeg", built}});
  for (auto _ : state) {
    {
      // Lagwell, in this process, and the ffmpeg it records with.
      testing::RelayHarness relay(
          [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
            relay::OutputRequest r;
            r.name = "rec";
            r.platform = "record";
            r.record = relay::Recording{.dir = (dir / "lagwell").string(), .mp4 = true};
            return std::vector<relay::OutputRequest>{r};
          });
      ChildCpu recorderCpu(fs::path(built).filename().string());
      const double before = cpuSeconds(::getpid());
      publish(dir, file, relay.url("main/k"));
      while (!relay.server->inputs().empty() || !relay.server->status().empty()) std::this_thread::sleep_for(20ms);
      state.counters["lagwell_relay_cpu_s"] = cpuSeconds(::getpid()) - before;
      state.counters["lagwell_ffmpeg_cpu_s"] = recorderCpu.total();
    }
    {
      // A plain ffmpeg taking the stream itself.
      const int port = testing::freePort();
      testing::Child plain(
          {"ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i",
           fmt::format("rtmp://127.0.0.1:{}/live/k", port), "-c", "copy", "-f", "mp4", (dir / "plain.mp4").string()},
          dir.path());
      for (int i = 0; i < 500 && !listening(port); ++i) std::this_thread::sleep_for(20ms);
      double last = 0;
      std::atomic<bool> done{false};
      std::thread sample([&] {
        while (!done) {
          if (const double c = cpuSeconds(plain.pid()); c > last) last = c;
          std::this_thread::sleep_for(20ms);
        }
      });
      publish(dir, file, fmt::format("rtmp://127.0.0.1:{}/live/k", port));
      (void)plain.wait(120s);
      done = true;
      sample.join();
      state.counters["plain_ffmpeg_cpu_s"] = last;
    }
    state.counters["in_GB"] = inGB;
  }
  // What each arm delivered: every frame in a readable file.
  for (const char* f : {"plain.mp4"}) {
    const auto p = testing::probe(dir / f);
    state.counters["plain_frames"] = static_cast<double>(p.videoFrames);
  }
  for (const auto& e : fs::directory_iterator(dir / "lagwell")) {
    const auto p = testing::probe(e.path());
    state.counters["lagwell_frames"] = static_cast<double>(p.videoFrames);
  }
  relay::setTools({});
}
BENCHMARK(BM_RecordingCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace lagwell
