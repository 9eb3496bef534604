// What a child process's end looks like to its waiters, the same on every
// system: the monitor thread of each system's file sets it.
#include "platform/process.h"

#include <fmt/format.h>

namespace lagwell::platform {

void Process::ended(std::optional<std::string> failure, bool cancelled, const Context& ctx) {
  Status st;
  if (failure) {
    if (cancelled)
      st = Error::withCause(fmt::format("{} ({})", *failure, ctx.error().message()), ctx.error());
    else
      st = Error(*failure);
  }
  {
    MutexLock lock(mu_);
    exited_ = true;
    status_ = st;
  }
  cv_.notifyAll();
}

Status Process::wait() {
  MutexLock lock(mu_);
  while (!exited_) cv_.wait(lock);
  return *status_;
}

std::optional<Status> Process::waitFor(std::chrono::steady_clock::duration timeout) {
  MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!exited_ && cv_.waitUntil(lock, until)) {
  }
  if (!exited_) return std::nullopt;
  return status_;
}

std::optional<Status> Process::result() {
  MutexLock lock(mu_);
  return status_;
}

std::string Process::output() {
  MutexLock lock(mu_);
  return out_;
}

}  // namespace lagwell::platform
