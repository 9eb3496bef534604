// The mutex, its scoped lock and its condition variable, in the form the
// thread-safety analysis understands (the standard library's carry no
// annotations). Waits take the lock they sleep in and leave it held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_safety.h"

namespace lagwell {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds it where it can't see so itself
  // (a callback run under the lock).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a stretch that must run without it (a call out, a slow write).
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Waits are written as loops at the caller, `while (!ready_) cv.wait(lock);`,
// so the analysis sees the guarded condition read under the lock.
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False once the deadline has passed.
  template <typename Clock, typename Dur>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Dur> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace lagwell
