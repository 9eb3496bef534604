#include "base/signal.h"

namespace lagwell {

void Broadcast::close() {
  MutexLock lock(mu_);
  closed_ = true;
  // Under the lock, so that a watcher that forgot this is never woken after.
  for (Wake* w : watchers_) w->notify();
  lock.unlock();
  cv_.notifyAll();
}

void Broadcast::watch(Wake& w) const {
  MutexLock lock(mu_);
  watchers_.push_back(&w);
  if (closed_) w.notify();
}

void Broadcast::forget(Wake& w) const {
  MutexLock lock(mu_);
  std::erase(watchers_, &w);
}

void Wake::notify() {
  if (state_.exchange(kPending) != kAsleep) return;
  // The waiter holds mu_ from announcing kAsleep until the condition
  // variable releases it: once the lock is ours, it is asleep or has seen
  // kPending, so this notify can't fall between its look and its sleep.
  { MutexLock lock(mu_); }
  cv_.notifyOne();
}

bool Wake::waitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (take()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MutexLock lock(mu_);
    uint32_t idle = kIdle;
    // A notify between take() and here leaves kPending: look again.
    if (!state_.compare_exchange_strong(idle, kAsleep)) continue;
    while (state_.load() == kAsleep && cv_.waitUntil(lock, deadline)) {
    }
    uint32_t asleep = kAsleep;
    state_.compare_exchange_strong(asleep, kIdle);  // timed out or spurious: awake again
  }
}

}  // namespace lagwell
