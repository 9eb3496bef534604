// Wake-ups between tasks. The signalling side never waits.
#pragma once

#include <chrono>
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

// A one-slot wake queue: any number of notify() calls before the waiter runs
// leave one wake-up pending.
class Wake {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Waits for a pending wake-up or the timeout; true when woken. Consumes it.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    const bool woken = cv_.wait_for(lock, timeout, [&] { return pending_; });
    pending_ = false;
    return woken;
  }
  // Takes a pending wake-up without waiting.
  bool take() {
    std::lock_guard lock(mu_);
    const bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace lagwell
