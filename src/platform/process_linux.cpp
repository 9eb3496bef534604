#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "base/mutex.h"

#include "platform/process.h"

extern char** environ;

namespace lagwell::platform {
namespace {

// Captured output beyond this is dropped: ffmpeg at "-loglevel error" writes
// little, and a runaway child must not grow our memory.
constexpr size_t kMaxOutput = 1 << 20;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdKill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

std::string describeExit(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    return sig == SIGKILL ? std::string("signal: killed") : fmt::format("signal: {}", ::strsignal(sig));
  }
  return fmt::format("wait status {}", st);
}

struct Actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Actions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// A child gets default signal handling and an empty mask, whatever we
// ignore or block.
void plainSignals(posix_spawnattr_t& attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
}

// Writes all of data to a pipe, blocking while it is full.
Status writeAll(int fd, std::span<const uint8_t> data, const char* what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::errnoError(what);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(Options opt, const Context& ctx) {
  if (opt.argv.empty()) return Error("start: no program");
  // A child that ends must give our writes EPIPE, not end us.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const std::string& name = opt.argv[0];
  if (ctx.done()) return Error::wrap(fmt::format("start {}", name), ctx.error());

  int in[2] = {-1, -1}, out[2] = {-1, -1}, toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], toChild[0], toChild[1], fromChild[0], fromChild[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Close-on-exec, so children started at the same time by other threads
  // don't hold our pipe ends open.
  if (opt.stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) return Error::errnoError("pipe");
  if ((opt.output != Output::Discard && ::pipe2(out, O_CLOEXEC) != 0) ||
      (opt.devtoolsPipe && (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0))) {
    const Error e = Error::errnoError("pipe");
    closeAll();
    return e;
  }
  // The child's ends go to 3 and 4: neither may be one of those already, or
  // the first move would close the other.
  for (int* fd : {&toChild[0], &fromChild[1]}) {
    if (*fd >= 0 && *fd < 5) {
      const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 5);
      ::close(*fd);
      *fd = moved;
      if (moved < 0) {
        const Error e = Error::errnoError("pipe");
        closeAll();
        return e;
      }
    }
  }

  Actions a;
  if (opt.stdinPipe) {
    posix_spawn_file_actions_adddup2(&a.fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (opt.output) {
    case Output::Discard:
      posix_spawn_file_actions_addopen(&a.fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&a.fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Combined:
      posix_spawn_file_actions_adddup2(&a.fa, out[1], 1);
      posix_spawn_file_actions_adddup2(&a.fa, out[1], 2);
      break;
    case Output::ErrOnly:
      posix_spawn_file_actions_addopen(&a.fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&a.fa, out[1], 2);
      break;
  }
  if (opt.devtoolsPipe) {
    posix_spawn_file_actions_adddup2(&a.fa, toChild[0], 3);
    posix_spawn_file_actions_adddup2(&a.fa, fromChild[1], 4);
  }
  // Its own process group, so a Ctrl-C at our terminal reaches us and we end
  // it in order (a recording must finish its file).
  plainSignals(a.attr);
  posix_spawnattr_setpgroup(&a.attr, 0);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (auto& s : opt.argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &a.fa, &a.attr, args.data(), environ);
  if (rc != 0) {
    closeAll();
    return Error(fmt::format("start {}: {}", name, std::strerror(rc)), std::error_code(rc, std::generic_category()));
  }
  if (opt.nice != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), ::getpriority(PRIO_PROCESS, 0) + opt.nice);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidfd_ = pidfdOpen(pid);
  for (int fd : {in[0], out[1], toChild[0], fromChild[1]}) {
    if (fd >= 0) ::close(fd);
  }
  p->toDevtools_ = Fd(toChild[1]);
  p->fromDevtools_ = Fd(fromChild[0]);
  {
    MutexLock lock(p->inMu_);  // nobody else has it yet: for the analysis
    p->inFd_ = in[1];
  }
  p->outFd_ = out[0];
  p->monitor_ = std::thread([raw = p.get(), ctx] { raw->monitor(ctx); });
  return p;
}

void Process::monitor(Context ctx) {
  auto readSome = [this]() {
    char buf[16384];
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n > 0) {
      MutexLock lock(mu_);
      const size_t room = kMaxOutput - std::min(kMaxOutput, out_.size());
      out_.append(buf, std::min(room, static_cast<size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    ::close(outFd_);
    outFd_ = -1;
    return false;
  };

  bool cancelled = false;
  bool reaped = false;
  int wstatus = 0;
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(pidfd_), POLLIN, 0}, {static_cast<int>(outFd_), POLLIN, 0}};
    // The token has no file descriptor: look at it every 50 ms.
    const int n = ::poll(fds, 2, 50);
    if (n > 0 && outFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readSome();
    if (n > 0 && (fds[0].revents & POLLIN) != 0) break;
    if (pidfd_ < 0) {
      // No pidfd (old kernel): ask without blocking.
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
    }
    if (!cancelled && ctx.done()) {
      cancelled = true;
      kill();
    }
  }
  if (!reaped) {
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // What the child wrote before it ended; a grandchild that keeps the pipe
  // open is not waited for long.
  while (outFd_ >= 0) {
    pollfd fd{static_cast<int>(outFd_), POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) {
      ::close(outFd_);
      outFd_ = -1;
      break;
    }
    readSome();
  }

  const bool ok = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  ended(ok ? std::nullopt : std::optional(describeExit(wstatus)), cancelled, ctx);
}

Process::~Process() {
  kill();
  if (monitor_.joinable()) monitor_.join();
  closeStdin();
  if (pidfd_ >= 0) ::close(pidfd_);
}

Status Process::write(std::span<const uint8_t> data) {
  MutexLock lock(inMu_);
  if (inFd_ < 0) return Error("write to a closed standard input");
  return writeAll(static_cast<int>(inFd_), data, "write |1");
}

Status Process::sendDevtools(std::span<const uint8_t> data) {
  if (!toDevtools_.valid()) return Error("no DevTools pipe");
  return writeAll(static_cast<int>(toDevtools_.get()), data, "write to the DevTools pipe");
}

Result<size_t> Process::receiveDevtools(std::span<uint8_t> buf, const Context& ctx) {
  if (!fromDevtools_.valid()) return Error("no DevTools pipe");
  const int fd = static_cast<int>(fromDevtools_.get());
  for (;;) {
    if (ctx.done()) return ctx.error();
    // The token has no descriptor: look at it every 50 ms.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return Error::errnoError("poll the DevTools pipe");
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return Error::errnoError("read the DevTools pipe");
  }
}

void Process::closeStdin() {
  MutexLock lock(inMu_);
  if (inFd_ >= 0) ::close(inFd_);
  inFd_ = -1;
}

void Process::kill() {
  MutexLock lock(mu_);
  if (exited_ || killed_) return;
  killed_ = true;
  // Through the pidfd the signal can't reach a recycled process id.
  if (pidfd_ >= 0) {
    (void)pidfdKill(pidfd_);
  } else if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
}

Result<int64_t> startDetached(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return Error("start: no program");
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string_view v(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      return v.size() > kv.first.size() && v.starts_with(kv.first) && v[kv.first.size()] == '=';
    });
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [k, val] : env) vars.push_back(k + "=" + val);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  Actions a;
  plainSignals(a.attr);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argp[0], &a.fa, &a.attr, argp.data(), envp.data());
  if (rc != 0) {
    return Error(fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc)),
                 std::error_code(rc, std::generic_category()));
  }
  return pid;
}

void closeInheritedDescriptors() {
  const auto inherited = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
  };
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  } else {
    // Without /proc: every number up to the limit, asked one by one.
    rlimit lim{};
    const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min<rlim_t>(lim.rlim_cur, 1 << 16) : 1024;
    for (int fd = 3; static_cast<rlim_t>(fd) < most; ++fd) fds.push_back(fd);
  }
  for (const int fd : fds) {
    if (inherited(fd)) ::close(fd);
  }
}

std::string waitDetached(int64_t id) {
  const auto pid = static_cast<pid_t>(id);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error::errnoError("wait").message();
  }
  return describeExit(st);
}

}  // namespace lagwell::platform
