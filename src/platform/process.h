// A child process: started without a shell from an argument vector, with an
// optional standard-input pipe and captured output, bound to a cancellation
// token (it is killed when the token ends) and always reaped.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include "base/mutex.h"

#include "base/cancel.h"
#include "base/error.h"
#include "platform/fd.h"

namespace lagwell::platform {

class Process {
 public:
  enum class Output {
    Discard,   // both streams to /dev/null
    Combined,  // standard output and standard error captured together
    ErrOnly,   // standard error captured, standard output discarded
  };
  struct Options {
    std::vector<std::string> argv;  // argv[0] without a slash is looked up on PATH
    bool stdinPipe = false;         // otherwise standard input reads /dev/null
    Output output = Output::Discard;
    int nice = 0;  // added to ours; positive is lower priority
    // Two more pipes, as a Chromium-family browser's --remote-debugging-pipe
    // wants them: the child reads descriptor 3 and writes descriptor 4
    // (ffmpeg's pipe:3 and pipe:4, a stream beside its standard error).
    bool devtoolsPipe = false;
  };

  // Starts the process. A start failure (no such program, no permission) is
  // returned as "fork/exec NAME: REASON".
  static Result<std::unique_ptr<Process>> start(Options opt, const Context& ctx);

  // Kills the process when it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int64_t pid() const { return pid_; }

  // Writes all of data to standard input; blocks while the pipe is full. An
  // ended reader gives EPIPE. Only one thread writes at a time.
  Status write(std::span<const uint8_t> data);
  // Closes standard input: the child sees its end.
  void closeStdin();

  // Sends SIGKILL when the process still runs (any thread; never blocks).
  void kill();

  // Waits for the end: success for exit status 0; otherwise "exit status N",
  // "signal: killed" and so on.
  Status wait();
  // The result when the process ended within the timeout.
  std::optional<Status> waitFor(std::chrono::steady_clock::duration timeout);
  // The result when it has ended, without waiting.
  std::optional<Status> result();

  // What was captured so far (all of it once wait has returned).
  std::string output();

  // The DevTools pipe (Options::devtoolsPipe), used by one thread at a time.
  // Writes all of data to the child.
  Status sendDevtools(std::span<const uint8_t> data);
  // Reads what the child wrote, at most buf.size() bytes, waiting while
  // there is nothing; 0 once the child's end is closed. Ends with ctx's
  // error when ctx ends first.
  Result<size_t> receiveDevtools(std::span<uint8_t> buf, const Context& ctx);

 private:
  Process() = default;
  void monitor(Context ctx);
  // Called once by the monitor as the process has ended: failure says how
  // unless it succeeded; a run that ctx cancelled says so after it.
  void ended(std::optional<std::string> failure, bool cancelled, const Context& ctx);

  int64_t pid_ = -1;
  NativeHandle pidfd_ = kNoHandle;  // owned by the monitor thread after start
  NativeHandle outFd_ = kNoHandle;  // read end of the capture pipe; owned by the monitor thread
  Mutex inMu_;
  NativeHandle inFd_ GUARDED_BY(inMu_) = kNoHandle;
  Fd toDevtools_, fromDevtools_;

  Mutex mu_;
  CondVar cv_;
  bool exited_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;  // pid_ is reaped once exited_; no kill after that
  std::optional<Status> status_ GUARDED_BY(mu_);
  std::string out_ GUARDED_BY(mu_);
  std::thread monitor_;
};

// Starts a program that outlives this one (the next copy of Lagwell): a
// session of its own, our standard streams, our environment with env set on
// top. The caller reaps it with waitDetached.
Result<int64_t> startDetached(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env);
// Waits for a program startDetached made; how it ended ("exit status 1").
std::string waitDetached(int64_t pid);

// Closes every descriptor above standard error that this process got from the
// one that started it. Those are the ones without close-on-exec (an exec
// keeps no other), while what the libraries opened before main has it.
void closeInheritedDescriptors();

}  // namespace lagwell::platform
