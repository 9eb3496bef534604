#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/stop_request.h"

namespace lagwell::platform {
namespace {

// Libraries may start threads of their own before main (the web view's
// JavaScript engine does), and those don't block the signals: so the signals
// get a handler that only passes their number on through a pipe, whichever
// thread it runs on, to the one thread that acts on them.
int signalPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &b, 1);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareStopRequests() {
  ::signal(SIGPIPE, SIG_IGN);
  // The mask is inherited by every thread started after this.
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handleStopRequests(std::function<void(const std::string& why)> first, std::function<void(int status)> second) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([first = std::move(first), second = std::move(second)] {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    auto next = [] {
      unsigned char b = 0;
      for (;;) {
        const ssize_t n = ::read(signalPipe[0], &b, 1);
        if (n == 1) return static_cast<int>(b);
        if (n < 0 && errno == EINTR) continue;
        return 0;
      }
    };
    const int sig = next();
    if (sig == 0) return;
    const std::string why = sig == SIGINT ? "SIGINT" : "SIGTERM";
    std::thread([first, why] { first(why); }).detach();
    const int again = next();
    if (again == 0) return;
    second(128 + again);
  }).detach();
}

}  // namespace lagwell::platform
