#include "base/signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace lagwell {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

void Wake::notify() {
  if (state_.exchange(kPending) == kAsleep) {
    ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

bool Wake::waitUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    if (take()) return true;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return false;
    uint32_t idle = kIdle;
    // A notify between take() and here leaves kPending: look again.
    if (!state_.compare_exchange_strong(idle, kAsleep)) continue;
    const auto s = duration_cast<seconds>(left);
    timespec ts{static_cast<time_t>(s.count()), static_cast<long>(duration_cast<nanoseconds>(left - s).count())};
    // Returns at once when notify already moved the word off kAsleep.
    ::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kAsleep, &ts, nullptr, 0);
    uint32_t asleep = kAsleep;
    state_.compare_exchange_strong(asleep, kIdle);  // timed out or spurious: awake again
  }
}

}  // namespace lagwell
