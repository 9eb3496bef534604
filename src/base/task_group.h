// Threads that belong to one owner and end with it: each task gets a context
// that ends when the group stops, and stopping waits for them by a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/mutex.h"

namespace lagwell {

class TaskGroup {
 public:
  using Clock = std::chrono::steady_clock;

  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops with no deadline, then waits for every thread, parked ones too.
  ~TaskGroup();

  // Runs fn on a thread of its own. Once the group stops nothing new starts
  // (false); neither does a task when the system has no thread to give.
  bool start(std::string name, std::function<void(const Context&)> fn) EXCLUDES(mu_);

  // Ends every task's context and waits until they return or the deadline
  // passes. A task that stops its own group is not waited for: it is the one
  // ending the program. Returns the names of the tasks still running.
  std::vector<std::string> stop(std::optional<Clock::time_point> deadline) EXCLUDES(mu_);

  // Called by a task that parks until the process ends (a second request
  // to stop): stop() needn't wait for it.
  void leave() EXCLUDES(mu_);

  // The context every task gets.
  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool done = false;    // returned: to be joined
    bool parked = false;  // never returns: not waited for
  };
  // Every task returned or parked, but the caller's own.
  bool allEndedLocked() const REQUIRES(mu_);
  // Joins the tasks that have returned.
  void reapLocked() REQUIRES(mu_);

  Context ctx_;
  Mutex mu_;
  CondVar ended_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace lagwell
