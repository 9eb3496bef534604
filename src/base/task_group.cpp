/*
 * Runs named tasks on their own threads and ends them together. Each thread marks its entry done
 * under mu_; stop cancels the shared context, waits and joins what ended, and the destructor also
 * waits for parked and detached threads.
 */
#include "base/task_group.h"

#include <system_error>

namespace lagwell {

TaskGroup::~TaskGroup() {
  (void)stop(std::nullopt);
  // Parked and detached threads still touch this group as they return.
  MutexLock lock(mu_);
  for (;;) {
    bool all = true;
    for (const auto& t : tasks_) all = all && t.done;
    if (all) break;
    ended_.wait(lock);
  }
}

bool TaskGroup::start(std::string name, std::function<void(const Context&)> fn) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  reapLocked();
  auto& task = tasks_.emplace_back(Task{.name = std::move(name)});
  try {
    // The thread refers to its entry, which must not move before it is done. mu_ is held until the
    // thread is assigned, so leave() can find its own id.
    task.thread = std::thread([this, &task, fn = std::move(fn)] {
      fn(ctx_);
      MutexLock lock(mu_);
      task.done = true;
      ended_.notifyAll();
    });
  } catch (const std::system_error&) {
    // An entry without a thread would never be done, and a stop without a deadline would wait for
    // ever.
    tasks_.pop_back();
    return false;
  }
  return true;
}

std::vector<std::string> TaskGroup::stop(std::optional<Clock::time_point> deadline) {
  ctx_.cancel();
  MutexLock lock(mu_);
  stopping_ = true;
  const auto self = std::this_thread::get_id();
  while (!allEndedLocked()) {
    if (!deadline) {
      ended_.wait(lock);
    } else if (!ended_.waitUntil(lock, *deadline)) {
      break;
    }
  }
  reapLocked();
  std::vector<std::string> running;
  for (auto& t : tasks_) {
    if (t.thread.get_id() == self || t.parked || t.done) continue;
    running.push_back(t.name);
  }
  // What still runs past the deadline is left to the process's end; the
  // group's own state must outlive it, so it is not destroyed here.
  for (auto& t : tasks_) {
    // Destroying a joinable std::thread would terminate the process.
    if (t.thread.get_id() != self && t.thread.joinable()) t.thread.detach();
  }
  return running;
}

bool TaskGroup::allEndedLocked() const {
  for (const auto& t : tasks_) {
    // The caller's own task can't end while it waits here, so it doesn't count.
    if (!t.done && !t.parked && t.thread.get_id() != std::this_thread::get_id()) return false;
  }
  return true;
}

void TaskGroup::leave() {
  MutexLock lock(mu_);
  for (auto& t : tasks_) {
    if (t.thread.get_id() == std::this_thread::get_id()) t.parked = true;
  }
  // Wakes a stop that is already waiting for this task.
  ended_.notifyAll();
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done && it->thread.joinable() && it->thread.get_id() != std::this_thread::get_id()) {
      // Can't deadlock: the thread set done under mu_ and needs the lock no more.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace lagwell
