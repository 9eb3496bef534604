// Cancellation for operations that must end on time: a Context ends when it
// is cancelled, when its deadline passes, or when its parent ends. Blocking
// code either waits on it or checks done() between short waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace lagwell {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that ends only when cancelled.
  Context();
  static Context withTimeoutForTest(Clock::duration timeout) { return Context().child(Clock::now() + timeout); }

  // A context that ends with this one, or earlier at its own deadline or cancel().
  Context child(std::optional<Clock::time_point> deadline = std::nullopt) const;

  void cancel() const;
  bool done() const;
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> deadline() const;
  // The reason a context ended: "context canceled" or "context deadline exceeded".
  Error error() const;

  // Waits until the context ends or the timeout passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  // Waits until the context ends.
  void wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lagwell
