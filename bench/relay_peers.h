// The peers the whole-program benchmarks share: nginx-rtmp as relay or
// destination, the destinations' recordings that count what was delivered,
// the byte pipe that prices the least a relay can cost, the publisher, and a
// process's CPU time read from /proc.
#pragma once

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/tcp_listener.h"
#include "rtmp/conn.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// CPU seconds and voluntary context switches.
struct Usage {
  double cpu = 0, wakeups = 0;
};

// CPU seconds of a whole process: every thread's, exited ones included.
inline double processCpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are
  // the 12th and 13th of them, in clock ticks.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> f; ++i) {
    if (i >= 12) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds and voluntary context switches of a single-threaded process.
inline Usage processUsage(pid_t pid) {
  Usage u;
  std::ifstream sched(fmt::format("/proc/{}/schedstat", pid));
  double ns = 0;
  sched >> ns;  // time on a CPU, in nanoseconds
  u.cpu = ns / 1e9;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) u.wakeups = std::stod(line.substr(line.find(':') + 1));
  }
  return u;
}

struct Nginx {
  int port = testing::freePort();
  std::unique_ptr<testing::Child> child;
  Nginx(const fs::path& dir, const std::string& apps) {
    fs::create_directories(dir);
    testing::writeFile(dir / "nginx.conf",
                       fmt::format("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                   "daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
                                   "events {{ worker_connections 64; }}\n"
                                   "rtmp {{ server {{ listen 127.0.0.1:{1}; chunk_size 4096;\n{2} }} }}\n",
                                   dir.string(), port, apps));
    child = std::make_unique<testing::Child>(
        std::vector<std::string>{"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                                 (dir / "nginx.conf").string()},
        dir);
    testing::waitForPort(port);
  }
};

// The destinations: one nginx-rtmp application per destination, each
// recording what it receives into a folder of its own.
struct Destinations {
  fs::path root;
  int count;
  std::unique_ptr<Nginx> nginx;
  Destinations(const fs::path& dir, int n) : root(dir / "rec"), count(n) {
    std::string apps;
    for (int i = 1; i <= n; ++i) {
      fs::create_directories(root / fmt::format("d{}", i));
      apps += fmt::format("  application d{0} {{ live on; record all; record_unique on; record_path {1}/d{0}; }}\n", i,
                          root.string());
    }
    nginx = std::make_unique<Nginx>(dir / "dest", apps);
  }
  std::string url(int i) const { return fmt::format("rtmp://127.0.0.1:{}/d{}", nginx->port, i); }
  int port() const { return nginx->port; }
  int64_t bytes() const {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    }
    return n;
  }
  // Waits until the recordings stop growing, then returns their size and
  // removes them for the next run.
  int64_t settle() {
    int64_t last = -1;
    for (int i = 0; i < 100; ++i) {
      const int64_t now = bytes();
      if (now == last) break;
      last = now;
      std::this_thread::sleep_for(1s);
    }
    for (int i = 1; i <= count; ++i) {
      fs::remove_all(root / fmt::format("d{}", i));
      fs::create_directories(root / fmt::format("d{}", i));
    }
    return last;
  }
};

// CPU seconds of the calling thread.
inline double threadCpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// One connection piped byte for byte to a destination port, both ways, by a
// thread of its own that records its CPU time when the connection ends.
class BytePipe {
 public:
  explicit BytePipe(int destPort) : listener_(listenOnLoopback()) {
    thread_ = std::thread([this, destPort] { run(destPort); });
  }
  ~BytePipe() {
    listener_.close();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "rtmp://" + listener_.address() + "/" + path; }
  // CPU seconds of the pipe; valid once the connection ended.
  double finish() {
    listener_.close();
    thread_.join();
    return cpu_;
  }

 private:
  static platform::TcpListener listenOnLoopback() {
    auto l = platform::TcpListener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    return std::move(*l);
  }
  void run(int destPort) {
    auto accepted = listener_.accept();
    if (!accepted) return;
    const double before = threadCpu();
    rtmp::TcpConn in(std::move(*accepted));
    auto out = rtmp::dialTcp(Context{}, fmt::format("127.0.0.1:{}", destPort));
    if (!out) return;
    rtmp::TcpConn* ends[2] = {&in, out->get()};
    std::vector<uint8_t> buf(256 * 1024);
    pollfd p[2] = {{static_cast<int>(in.socket().handle().get()), POLLIN, 0},
                   {static_cast<int>((*out)->socket().handle().get()), POLLIN, 0}};
    for (bool open = true; open && ::poll(p, 2, -1) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const rtmp::IoResult r = ends[i]->read(buf);
        open = r.ok() && ends[1 - i]->write(std::span(buf.data(), r.n)).ok();
      }
    }
    cpu_ = threadCpu() - before;
  }

  platform::TcpListener listener_;
  std::thread thread_;
  double cpu_ = 0;
};

// One run's line: what a relay cost and what reached the destinations.
inline void reportRun(int run, const char* who, double cpu, double got, double offered) {
  fmt::print(stderr, "run {} {}: {:.2f} s CPU, {:.0f} of {:.0f} MB delivered, {:.2f} s/GB\n", run + 1, who, cpu,
             got / 1e6, offered / 1e6, cpu / (got / 1e9));
}

// nginx-rtmp's application that pushes what comes in to n destinations.
inline std::string pushApplication(const Destinations& dest, int n) {
  std::string push;
  for (int i = 1; i <= n; ++i) push += fmt::format(" push {}/k;", dest.url(i));
  return "  application main { live on;" + push + " }\n";
}

// noDelay: each of ffmpeg's writes leaves at once (TCP_NODELAY, as OBS
// sets it) instead of waiting to join the next, so a message comes in more
// parts.
inline void publish(const testing::TempDir& dir, const fs::path& file, int loops, bool realTime, const std::string& url,
                    bool noDelay = false) {
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error"};
  if (realTime) args.push_back("-re");
  args.insert(args.end(), {"-stream_loop", std::to_string(loops - 1), "-i", file.string(), "-c", "copy"});
  if (noDelay) args.insert(args.end(), {"-tcp_nodelay", "1"});
  args.insert(args.end(), {"-f", "flv", url});
  testing::Child ff(args, dir.path());
  (void)ff.wait(600s);
}

}  // namespace lagwell::bench
