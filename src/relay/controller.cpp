#include "relay/controller.h"

#include <algorithm>

#include "base/log.h"
#include "relay/timings.h"

namespace lagwell::relay {
namespace {

const char* commandName(Command c) {
  switch (c) {
    case Command::Build:
      return "build";
    case Command::SkipToLive:
      return "skip to live";
    case Command::CatchUp:
      return "catch up";
    case Command::Stretch:
      return "stretch";
    case Command::SpeedUp:
      return "speed up";
    case Command::None:
      break;
  }
  return "none";
}

}  // namespace

const char* stateName(State s) {
  switch (s) {
    case State::Off:
      return "off";
    case State::Starting:
      return "starting";
    case State::On:
      return "on";
    case State::Catching:
      return "catching";
  }
  return "off";
}

json::Json toJson(const Snapshot& s) {
  json::Json j{{"state", stateName(s.state)},
               {"length_s", inSeconds(s.length)},
               {"delay_s", inSeconds(s.delay)},
               {"left_s", inSeconds(s.left)}};
  if (s.dump > Duration::zero()) j["dump_s"] = inSeconds(s.dump);
  if (s.speed != 1) j["speed"] = s.speed;
  return j;
}

MonoTime Ramp::ends() const {
  const double perSecond = 1 - speed;  // how fast the delay moves
  if (perSecond == 0 || (to - from).count() / perSecond < 0) return since;
  return since + std::chrono::duration_cast<Duration>(
                     std::chrono::duration<double, std::nano>((to - from).count() / perSecond));
}

Duration Ramp::at(MonoTime t) const {
  if (t >= ends()) return to;
  if (t <= since) return from;
  return from + std::chrono::duration_cast<Duration>((t - since) * (1 - speed));
}

const Ramp* rampFor(const Course& course, MonoTime arrived) {
  for (auto it = course.rbegin(); it != course.rend(); ++it) {
    if (arrived >= it->since - it->from) return &*it;
  }
  return nullptr;
}

MonoTime dueOn(const Course& course, Duration base, MonoTime arrived) {
  if (const Ramp* r = rampFor(course, arrived)) return r->due(arrived);
  return arrived + base;
}

Duration delayOn(const Course& course, Duration base, MonoTime t) {
  for (auto it = course.rbegin(); it != course.rend(); ++it) {
    if (t >= it->since) return it->at(t);
  }
  return base;
}

MonoTime Ramp::due(MonoTime arrived) const {
  // Where viewers are in the stream when the ramp starts; from there they
  // move on `speed` seconds of it a second.
  const MonoTime at = since - from;
  if (arrived <= at) return arrived + from;
  const MonoTime t = since + std::chrono::duration_cast<Duration>((arrived - at) / speed);
  if (t < ends()) return t;
  return arrived + to;
}

// The end is exclusive, so a packet arriving exactly at `to` is kept. The pointer leads into the
// caller's own list and lasts as long as that list is held.
const DumpSpan* dumpedAt(const DumpSpans& spans, MonoTime arrived) {
  if (!spans) return nullptr;
  for (const DumpSpan& d : *spans) {
    if (arrived >= d.from && arrived < d.to) return &d;
  }
  return nullptr;
}

Controller::Controller(Duration length, Clock now, Timings timings)
    : length_(length), now_(std::move(now)), timings_(timings) {}

void Controller::notifyChanged() {
  if (change_) {
    change_->close();
    change_.reset();
  }
}

void Controller::advance() {
  const MonoTime now = now_();
  if (!course_.empty() && now >= course_.back().since && now >= course_.back().ends()) {
    delay_ = course_.back().to;
    course_.clear();
    notifyChanged();
  }
  if (!until_ || now < *until_) return;
  if (state_ == State::Catching) {
    state_ = State::Off;
    delay_ = Duration::zero();
    cut_.reset();
    dumps_.reset();
  } else if (state_ == State::Starting) {
    state_ = State::On;
  }
  until_.reset();
  course_.clear();
  notifyChanged();
}

void Controller::issue(Command cmd) {
  ++seq_;
  cmd_ = cmd;
  notifyChanged();
  logf("delay: {} (state {}, delay {}, length {})", commandName(cmd), stateName(state_), formatSeconds(delay_),
       formatSeconds(length_));
}

Duration Controller::delayNow() { return delayOn(course_, delay_, now_()); }

bool Controller::turnOnLocked() {
  advance();
  // A build by speed becomes one behind the delay screen: the rest at once.
  const bool stretching = !course_.empty() && state_ == State::Starting;
  if ((state_ == State::Starting && !stretching) || state_ == State::Catching) return false;
  const Duration from = delayNow();
  if (from >= length_) return false;
  course_.clear();
  until_ = now_() + (length_ - from);
  delay_ = length_;
  state_ = State::Starting;
  issue(Command::Build);
  return true;
}

bool Controller::stretch(double rate) {
  MutexLock lock(mu_);
  return stretchLocked(rate);
}

bool Controller::speedUp(double rate) {
  MutexLock lock(mu_);
  return speedUpLocked(rate);
}

bool Controller::stretchLocked(double rate) {
  advance();
  if (rate < kMinRate || rate > kMaxRate || state_ == State::Catching) return false;
  const MonoTime now = now_();
  // Behind the delay screen, viewers are as far behind as it has played.
  const Duration from = state_ == State::Starting && course_.empty() && until_
                            ? length_ - std::chrono::duration_cast<Duration>(*until_ - now)
                            : delayNow();
  if (from >= length_) return false;
  course_ = {Ramp{now, from, length_, 1 - rate}};
  ++courseRev_;
  until_ = course_.back().ends();
  delay_ = from;
  state_ = State::Starting;
  issue(Command::Stretch);
  return true;
}

bool Controller::speedUpLocked(double rate) {
  advance();
  if (rate < kMinRate || rate > kMaxRate) return false;
  const bool stretching = !course_.empty() && state_ == State::Starting;
  if (state_ != State::On && !stretching) return false;
  const Duration from = delayNow();
  if (from <= Duration::zero()) return false;
  const MonoTime now = now_();
  course_ = {Ramp{now, from, Duration::zero(), 1 + rate}};
  ++courseRev_;
  until_ = course_.back().ends();
  delay_ = from;
  cut_.reset();
  state_ = State::Catching;
  issue(Command::SpeedUp);
  return true;
}

bool Controller::catchUpLocked() {
  advance();
  if (state_ != State::On) return false;
  const MonoTime now = now_();
  delay_ = delayNow();
  course_.clear();
  cut_ = now;
  until_ = now + delay_;
  state_ = State::Catching;
  issue(Command::CatchUp);
  return true;
}

void Controller::skipLocked() {
  delay_ = Duration::zero();
  state_ = State::Off;
  until_.reset();
  cut_.reset();
  course_.clear();
  dumps_.reset();  // everything held goes anyway
  issue(Command::SkipToLive);
}

bool Controller::turnOn() {
  MutexLock lock(mu_);
  return turnOnLocked();
}

void Controller::arm() {
  MutexLock lock(mu_);
  delay_ = length_;
  state_ = State::On;
  until_.reset();
  cut_.reset();
  course_.clear();
  issue(Command::Build);
}

void Controller::skip() {
  MutexLock lock(mu_);
  skipLocked();
}

bool Controller::catchUp() {
  MutexLock lock(mu_);
  return catchUpLocked();
}

// One lock for the whole decision, so that a command arriving in between
// cannot make the switch act on a state it did not see.
void Controller::toggle(const std::string& offMode, bool offOnly, const std::string& buildMode, double rate) {
  MutexLock lock(mu_);
  advance();
  if (state_ == State::Off) {
    if (offOnly) return;
    if (buildMode != "stretch" || !stretchLocked(rate)) turnOnLocked();
    return;
  }
  if (offMode == "speedup") {
    if (state_ == State::Catching) return;
    if (!speedUpLocked(rate)) skipLocked();
    return;
  }
  if (offMode == "catchup") {
    if (state_ == State::Catching) return;
    if (!catchUpLocked()) skipLocked();
    return;
  }
  skipLocked();
}

void Controller::setLength(Duration length) {
  MutexLock lock(mu_);
  length_ = length;
  notifyChanged();
}

// A span is kept as long as any cursor may still be before its end: a
// cursor further behind than the buffer allows has been moved on already.
void Controller::pruneDumps() {
  if (!dumps_) return;
  const Timings& t = timings_;
  const Duration keep = std::max({delay_, length_, t.lagMin}) + 2 * t.lagSlack + kDumpKeepMargin;
  const MonoTime now = now_();
  if (std::none_of(dumps_->begin(), dumps_->end(), [&](const DumpSpan& d) { return d.to + keep < now; })) return;
  auto kept = std::make_shared<std::vector<DumpSpan>>();
  for (const DumpSpan& d : *dumps_) {
    if (d.to + keep >= now) kept->push_back(d);
  }
  dumps_ = kept->empty() ? nullptr : std::move(kept);
}

DumpResult Controller::dump(Duration last, DumpCut* cut, Rebuild rebuild, double rate) {
  MutexLock lock(mu_);
  advance();
  // Also while the delay builds again by slowing down after a dump.
  const bool stretching = state_ == State::Starting && !course_.empty();
  const Duration held = delayNow();
  if ((state_ != State::On && !stretching) || held <= Duration::zero()) return DumpResult::NotOn;
  if (last < std::chrono::seconds(1) || last > held) return DumpResult::OutOfRange;
  if (rebuild == Rebuild::Stretch && (rate < kMinRate || rate > kMaxRate)) rebuild = Rebuild::None;
  pruneDumps();
  const MonoTime now = now_();
  DumpSpan d{now - last, now};
  std::vector<DumpSpan> absorbed;
  auto spans = std::make_shared<std::vector<DumpSpan>>();
  if (dumps_) {
    // Newest first: each stretch reached moves the start back by what of
    // the press it already covered.
    for (auto it = dumps_->rbegin(); it != dumps_->rend(); ++it) {
      if (it->to >= d.from && it->from <= d.to) {
        const Duration covered =
            std::chrono::duration_cast<Duration>(std::min(it->to, d.to) - std::max(it->from, d.from));
        d.from = std::min(d.from, it->from) - covered;
        absorbed.push_back(*it);
      } else {
        spans->insert(spans->begin(), *it);
      }
    }
  }
  d.from = std::max(d.from, now - held);  // what viewers saw already can't be cut
  d.jump = rebuild != Rebuild::Screen;
  if (d.jump) jumpPast(d, rebuild, rate);
  spans->push_back(d);
  dumps_ = std::move(spans);
  if (cut != nullptr) *cut = DumpCut{d, std::move(absorbed)};
  notifyChanged();
  return DumpResult::Dumped;
}

// Viewers reach the cut when its start falls due, and go on from its end:
// the delay is shorter by the cut from then on, and builds again from there.
void Controller::jumpPast(const DumpSpan& d, Rebuild rebuild, double rate) {
  const MonoTime reached = dueOn(course_, delay_, d.from);
  const Duration after = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(reached - d.to));
  // Ramps for what the cut now covers are void.
  std::erase_if(course_, [&](const Ramp& r) { return r.since - r.from >= d.from; });
  if (rebuild == Rebuild::Stretch && after < length_) {
    course_.push_back(Ramp{reached, after, length_, 1 - rate});
    state_ = State::Starting;
    until_ = course_.back().ends();
  } else {
    // It holds there: a build under way ends at the cut.
    course_.push_back(Ramp{reached, after, after, 1});
    state_ = State::On;
    until_.reset();
  }
  ++courseRev_;
}

Snapshot Controller::snapshot() {
  MutexLock lock(mu_);
  advance();
  Snapshot s{state_, length_, delayNow(), Duration::zero()};
  for (const Ramp& r : course_) {
    if (now_() >= r.since && now_() < r.ends()) s.speed = r.speed;
  }
  const MonoTime now = now_();
  if (until_) s.left = std::chrono::duration_cast<Duration>(*until_ - now);
  // Shown from the press until viewers are past the stretch.
  if (dumps_) {
    for (const DumpSpan& d : *dumps_) {
      if (d.to + delay_ > now) s.dump += std::chrono::duration_cast<Duration>(d.to - d.from);
    }
  }
  return s;
}

std::shared_ptr<Broadcast> Controller::changed() {
  MutexLock lock(mu_);
  if (!change_) change_ = std::make_shared<Broadcast>();
  return change_;
}

Plan Controller::plan() {
  MutexLock lock(mu_);
  advance();
  return Plan{seq_, cmd_, delay_, length_, cut_, dumps_, course_, courseRev_};
}

}  // namespace lagwell::relay
