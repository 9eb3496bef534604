#include "base/signal.h"

namespace lagwell {

void Wake::notify() {
  if (state_.exchange(kPending) != kAsleep) return;
  // The waiter holds mu_ from announcing kAsleep until the condition
  // variable releases it: once the lock is ours, it is asleep or has seen
  // kPending, so this notify can't fall between its look and its sleep.
  { std::lock_guard lock(mu_); }
  cv_.notify_one();
}

bool Wake::waitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (take()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    uint32_t idle = kIdle;
    // A notify between take() and here leaves kPending: look again.
    if (!state_.compare_exchange_strong(idle, kAsleep)) continue;
    cv_.wait_until(lock, deadline, [&] { return state_.load() != kAsleep; });
    uint32_t asleep = kAsleep;
    state_.compare_exchange_strong(asleep, kIdle);  // timed out or spurious: awake again
  }
}

}  // namespace lagwell
