/*
 * Lets two copies of the program settle which one goes on running. In the old copy, offer blocks
 * its caller until the install takes the request with next and decides it with reply; ids tie each
 * answer to its request. In the new copy, takeOver posts the request, then polls until the old
 * copy is gone and the lock is held.
 */
#include "update/handoff.h"

#include <httplib.h>

#include <thread>

#include "base/json_fields.h"
#include "base/log.h"
#include "platform/pid.h"
#include "platform/this_process.h"

namespace lagwell::update {

bool Handover::offer(const Handoff& h, std::chrono::steady_clock::duration takeWithin) {
  MutexLock lock(mu_);
  if (closed_) return false;
  const uint64_t id = nextId_++;
  offered_.emplace_back(id, h);
  cv_.notifyAll();
  const auto until = std::chrono::steady_clock::now() + takeWithin;
  auto stillOffered = [&] {
    mu_.assertHeld();  // called within
    for (const auto& o : offered_) {
      if (o.first == id) return true;
    }
    return false;
  };
  // takeWithin limits only the taking; once taken, a request waits for its answer or for close().
  while (stillOffered() && !closed_) {
    if (!cv_.waitUntil(lock, until)) break;
  }
  if (stillOffered()) {
    std::erase_if(offered_, [&](const auto& o) { return o.first == id; });
    return false;
  }
  // The request was answered already, or close() dropped it, which leaves no answer and gives
  // false.
  if (!taken_ || *taken_ != id) return answer_ && answer_->first == id && answer_->second;
  while (!closed_ && !(answer_ && answer_->first == id)) cv_.wait(lock);
  return answer_ && answer_->first == id && answer_->second;
}

// Waiting requests go ahead of the process's end, which is reported once. Call reply() before
// asking for another request, since taken_ holds a single id.
std::optional<Handover::Event> Handover::next(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (offered_.empty() && !(ended_ && !endedSeen_)) {
    if (!cv_.waitUntil(lock, deadline)) break;
  }
  if (offered_.empty() && !(ended_ && !endedSeen_)) return std::nullopt;
  Event e;
  if (!offered_.empty()) {
    taken_ = offered_.front().first;
    e.request = offered_.front().second;
    offered_.pop_front();
  } else {
    endedSeen_ = true;
    e.ended = ended_;
  }
  cv_.notifyAll();
  return e;
}

void Handover::reply(bool ok) {
  MutexLock lock(mu_);
  if (!taken_) return;
  answer_ = {*taken_, ok};
  taken_.reset();
  cv_.notifyAll();
}

void Handover::ended(std::string how) {
  MutexLock lock(mu_);
  ended_ = std::move(how);
  cv_.notifyAll();
}

void Handover::close() {
  MutexLock lock(mu_);
  closed_ = true;
  offered_.clear();
  if (taken_) {
    answer_ = {*taken_, false};
    taken_.reset();
  }
  cv_.notifyAll();
}

bool takeOver(const TakeOverHost& h) {
  httplib::Client cli("http://" + h.address);
  cli.set_connection_timeout(std::chrono::seconds(10));
  cli.set_read_timeout(std::chrono::seconds(10));
  cli.set_write_timeout(std::chrono::seconds(10));
  const json::Json body{{"version", h.version}, {"pid", platform::currentProcessId()}};
  if (auto res = cli.Post("/" + h.token + "/handoff", body.dump(), "application/json")) {
    if (res->status != 204) return false;
  }
  // No answer: the old copy is gone already; otherwise it ends shortly.
  for (int i = 0; i < h.polls; i++) {
    // The lock is tried only when no copy answers. By default 60 polls 250 ms apart make about 15
    // s.
    if (!h.running() && h.holdLock()) return true;
    std::this_thread::sleep_for(h.pollEvery);
  }
  logLine("update: the old copy is still running after 15 s");
  return false;
}

}  // namespace lagwell::update
