// The control API of the real program: how long a delay command takes with
// no and with 32 open event streams (as many as one token keeps), and what
// idle open feeds cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "e2e/lagwell_process.h"
#include "platform/fd.h"
#include "support/child.h"
#include "support/support.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;

double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Program {
  testing::TempDir home;
  int port = testing::freePort();
  std::unique_ptr<testing::Child> child;
  std::string token;
  Program() {
    child = testing::startLagwell(home, {"-test", "-noopen", "-http", fmt::format("127.0.0.1:{}", port), "-rtmp",
                                         fmt::format("127.0.0.1:{}", testing::freePort())});
    testing::eventually([&] {
      return testing::readFile(home / ".config" / "Lagwell" / "lagwell.log").find("Control page:") != std::string::npos;
    });
    token = testing::readFile(home / ".config" / "Lagwell" / "token");
  }
};

// Open event streams, each read until its first document.
std::vector<platform::Fd> openFeeds(const Program& p, int n) {
  std::vector<platform::Fd> feeds;
  for (int i = 0; i < n; i++) {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    const std::string req = fmt::format("GET /{}/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", p.token);
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) continue;
    char buf[4096];
    std::string got;
    while (got.find("}\n\n") == std::string::npos) {
      const ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    feeds.push_back(std::move(fd));
  }
  return feeds;
}

void BM_SkipLatency(benchmark::State& state) {
  Program p;
  const auto feeds = openFeeds(p, static_cast<int>(state.range(0)));
  httplib::Client c("127.0.0.1", p.port);
  c.set_keep_alive(false);  // a stream deck opens a connection per press
  const std::string path = "/" + p.token + "/skip";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto before = std::chrono::steady_clock::now();
    auto r = c.Get(path.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    if (!r || r->status != 204) state.SkipWithError("skip failed");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["feeds"] = static_cast<double>(feeds.size());
}
BENCHMARK(BM_SkipLatency)->Arg(0)->Arg(32)->Iterations(2000)->Unit(benchmark::kMillisecond);

// 20 open feeds while nothing changes: only ticks and keep-alive comments.
void BM_IdleFeedsCPU(benchmark::State& state) {
  Program p;
  for (auto _ : state) {
    const auto feeds = openFeeds(p, 20);
    const double before = cpuSeconds(p.child->pid());
    std::this_thread::sleep_for(60s);
    const double used = cpuSeconds(p.child->pid()) - before;
    state.counters["cpu_ms_per_60s"] = used * 1000;
    state.counters["cpu_percent"] = used / 60 * 100;
  }
}
BENCHMARK(BM_IdleFeedsCPU)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace lagwell
