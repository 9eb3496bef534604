// Keeps a flood of alike events from flooding the log: a few lines per window
// of time are written, the rest only counted, and the count is written when
// the window ends, even when nothing follows.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/mutex.h"

namespace lagwell {

class LogLimiter {
 public:
  // what: the events as the count names them ("connections ended before
  // publishing" gives "12 more connections ended before publishing within
  // 10s (not logged one by one)").
  LogLimiter(int lines, Duration window, std::string what);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Writes the line, or counts it; true when it was written.
  bool log(std::string_view line);

 private:
  using Clock = std::chrono::steady_clock;
  void writeCount();  // the counter task

  const int lines_;
  const Duration window_;
  const std::string what_;

  Mutex mu_;
  CondVar cv_;
  Clock::time_point since_ GUARDED_BY(mu_){};
  int logged_ GUARDED_BY(mu_) = 0;
  int64_t quiet_ GUARDED_BY(mu_) = 0;
  bool counting_ GUARDED_BY(mu_) = false;  // the counter task runs
  bool closing_ GUARDED_BY(mu_) = false;
  std::thread counter_;
};

}  // namespace lagwell
