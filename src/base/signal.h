// Wake-ups between tasks. The signalling side never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace lagwell {

// Closed once; every waiter, however many, wakes. A fresh one is made for the
// next change, so waiters need no registration.
class Broadcast {
 public:
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  // True when it was closed within the timeout.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// A one-slot wake queue for one waiting thread: any number of notify() calls
// before the waiter runs leave one wake-up pending. The data path hops
// threads once per packet, so the common cases stay on one atomic word: a
// notify while the waiter is busy, and a wait with a wake-up already
// pending, make no system call. Only a waiter that really sleeps uses the
// mutex and condition variable, and only a notify that finds it asleep
// touches them. Every wait here has a deadline: std::atomic::wait has none,
// and GCC 12's timed semaphore waits poll with sleeps instead of blocking.
class Wake {
 public:
  void notify();
  // Waits for a pending wake-up or the timeout; true when woken. Consumes it.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    return waitUntil(std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  // Takes a pending wake-up without waiting.
  bool take() { return state_.exchange(kIdle) == kPending; }

 private:
  static constexpr uint32_t kIdle = 0, kPending = 1, kAsleep = 2;
  std::atomic<uint32_t> state_{kIdle};
  std::mutex mu_;  // held by the waiter from announcing kAsleep until it sleeps
  std::condition_variable cv_;
};

}  // namespace lagwell
