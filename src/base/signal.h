// Wake-ups between tasks. The signalling side never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace lagwell {

class Wake;

// Closed once; every waiter, however many, wakes. A fresh one is made for the
// next change, so waiters need no registration.
class Broadcast {
 public:
  void close();
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  void wait() const {
    MutexLock lock(mu_);
    while (!closed_) cv_.wait(lock);
  }
  // True when it was closed within the timeout.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && cv_.waitUntil(lock, deadline)) {
    }
    return closed_;
  }
  // Notifies w when this closes, at once when it has: a thread that waits on
  // its Wake wakes for whichever of several closes first. forget(w) before w
  // goes; once it returns, w is not touched again.
  void watch(Wake& w) const;
  void forget(Wake& w) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  mutable std::vector<Wake*> watchers_ GUARDED_BY(mu_);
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
    return waitUntil(std::chrono::steady_clock::now() +
                     std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  // Takes a pending wake-up without waiting.
  bool take() { return state_.exchange(kIdle) == kPending; }

 private:
  static constexpr uint32_t kIdle = 0, kPending = 1, kAsleep = 2;
  std::atomic<uint32_t> state_{kIdle};
  Mutex mu_;  // held by the waiter from announcing kAsleep until it sleeps
  CondVar cv_;
};

// Watches a broadcast for as long as it lives.
class Watching {
 public:
  Watching(const Broadcast& b, Wake& w) : b_(b), w_(w) { b_.watch(w_); }
  ~Watching() { b_.forget(w_); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  const Broadcast& b_;
  Wake& w_;
};

}  // namespace lagwell
