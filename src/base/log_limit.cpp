#include "base/log_limit.h"

#include <system_error>

#include "base/log.h"

namespace lagwell {

LogLimiter::LogLimiter(int lines, Duration window, std::string what)
    : lines_(lines), window_(window), what_(std::move(what)) {}

LogLimiter::~LogLimiter() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  cv_.notifyAll();
  if (counter_.joinable()) counter_.join();
}

bool LogLimiter::log(std::string_view line) {
  MutexLock lock(mu_);
  const auto now = Clock::now();
  if (!counting_ && now - since_ >= window_) {
    if (quiet_ > 0) {
      // Counted while no task could be started to write it.
      logf("{} more {} within {} (not logged one by one)", quiet_, what_, formatSeconds(window_));
      quiet_ = 0;
    }
    since_ = now;
    logged_ = 0;
  }
  if (logged_ < lines_) {
    ++logged_;
    logLine(line);
    return true;
  }
  if (quiet_++ == 0 && !counting_) {
    // The last one ended before it let go of the lock: joining it here waits
    // for nothing.
    if (counter_.joinable()) counter_.join();
    try {
      counter_ = std::thread([this] { writeCount(); });
      counting_ = true;
    } catch (const std::system_error&) {
      // Out of threads: the next line after the window writes the count.
    }
  }
  return false;
}

void LogLimiter::writeCount() {
  MutexLock lock(mu_);
  const auto end = since_ + window_;
  while (!closing_ && cv_.waitUntil(lock, end)) {
  }
  if (quiet_ > 0) logf("{} more {} within {} (not logged one by one)", quiet_, what_, formatSeconds(window_));
  // The next window starts with the next event.
  quiet_ = 0;
  logged_ = 0;
  since_ = {};
  counting_ = false;
}

}  // namespace lagwell
