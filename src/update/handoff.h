// The hand-over between the copy that installed an update and the new copy:
// the new one announces itself over the control API, the old one answers
// while its install waits, and the new one then waits for the old to go.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include "base/mutex.h"

namespace lagwell::update {

struct Handoff {
  std::string version;
  int64_t pid = 0;
};

// The old copy's side: open only while an install waits for its new copy.
// Unbuffered: a request counts only when the install takes it.
class Handover {
 public:
  // From an API request: false unless the install takes it within takeWithin
  // and then accepts it.
  bool offer(const Handoff& h, std::chrono::steady_clock::duration takeWithin);

  struct Event {
    std::optional<Handoff> request;    // a request to answer with reply()
    std::optional<std::string> ended;  // or the new process ended, and how
  };
  // The next request or the end of the new process, or nothing at the deadline.
  std::optional<Event> next(std::chrono::steady_clock::time_point deadline);
  void reply(bool ok);
  // The new process ended ("exit status 1").
  void ended(std::string how);
  // Refuses every request from now on.
  void close();

 private:
  Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::deque<std::pair<uint64_t, Handoff>> offered_ GUARDED_BY(mu_);
  std::optional<uint64_t> taken_ GUARDED_BY(mu_);  // the request being decided
  std::optional<std::pair<uint64_t, bool>> answer_ GUARDED_BY(mu_);
  std::optional<std::string> ended_ GUARDED_BY(mu_);
  bool endedSeen_ GUARDED_BY(mu_) = false;
};

struct TakeOverHost {
  std::string address;  // HTTP address of the control API
  std::string token;
  std::string version;  // this program's own
  // Some copy answers on the HTTP address.
  std::function<bool()> running;
  // Takes the single-instance lock when this process doesn't hold it yet;
  // true once it does (a test run needs none).
  std::function<bool()> holdLock;
  std::chrono::milliseconds pollEvery{250};
  int polls = 60;
};

// The new copy's side, at a start with "lagwell:updated": true when this copy
// now runs the program; false when it must end quietly.
bool takeOver(const TakeOverHost& h);

}  // namespace lagwell::update
