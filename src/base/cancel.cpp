#include "base/cancel.h"

#include <algorithm>

#include "base/mutex.h"

namespace lagwell {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest of the chain
  mutable Mutex mu;
  CondVar cv;
  bool cancelled GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);

  bool cancelledUp() const {
    for (const State* s = this; s != nullptr; s = s->parent.get()) {
      MutexLock lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notifyAll();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  bool parentCancelled;
  {
    MutexLock lock(state_->mu);
    parentCancelled = state_->cancelled;
    if (!parentCancelled) {
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(s);
    }
  }
  if (parentCancelled || state_->cancelledUp()) s->cancel();
  return Context(std::move(s));
}

void Context::cancel() const { state_->cancel(); }

bool Context::done() const {
  if (state_->deadline && Clock::now() >= *state_->deadline) return true;
  MutexLock lock(state_->mu);
  return state_->cancelled;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

Error Context::error() const {
  {
    MutexLock lock(state_->mu);
    if (state_->cancelled) return Error("context canceled", std::make_error_code(std::errc::operation_canceled));
  }
  return Error("context deadline exceeded", std::make_error_code(std::errc::timed_out));
}

bool Context::waitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  MutexLock lock(state_->mu);
  while (!state_->cancelled && state_->cv.waitUntil(lock, until)) {
  }
  lock.unlock();
  return done();
}

void Context::wait() const {
  MutexLock lock(state_->mu);
  if (state_->deadline) {
    while (!state_->cancelled && state_->cv.waitUntil(lock, *state_->deadline)) {
    }
  } else {
    while (!state_->cancelled) state_->cv.wait(lock);
  }
}

}  // namespace lagwell
