#include "relay/controller.h"

#include "base/log.h"

namespace lagwell::relay {
namespace {

const char* commandName(Command c) {
  switch (c) {
    case Command::Build: return "build";
    case Command::SkipToLive: return "skip to live";
    case Command::CatchUp: return "catch up";
    case Command::None: break;
  }
  return "none";
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

const char* stateName(State s) {
  switch (s) {
    case State::Off: return "off";
    case State::Starting: return "starting";
    case State::On: return "on";
    case State::Catching: return "catching";
  }
  return "off";
}

json::Json toJson(const Snapshot& s) {
  return json::Json{{"state", stateName(s.state)},
                    {"length_s", seconds(s.length)},
                    {"delay_s", seconds(s.delay)},
                    {"left_s", seconds(s.left)}};
}

Controller::Controller(Duration length, Clock now) : length_(length), now_(std::move(now)) {}

void Controller::changed() {
  if (change_) {
    change_->close();
    change_.reset();
  }
}

void Controller::advance() {
  if (!until_ || now_() < *until_) return;
  if (state_ == State::Catching) {
    state_ = State::Off;
    delay_ = Duration::zero();
    cut_.reset();
  } else if (state_ == State::Starting) {
    state_ = State::On;
  }
  until_.reset();
  changed();
}

void Controller::issue(Command cmd) {
  ++seq_;
  cmd_ = cmd;
  changed();
  logf("delay: {} (state {}, delay {}, length {})", commandName(cmd), stateName(state_), formatSeconds(delay_),
       formatSeconds(length_));
}

bool Controller::turnOn() {
  advance();
  if (state_ == State::Starting || state_ == State::Catching || delay_ >= length_) return false;
  until_ = now_() + (length_ - delay_);
  delay_ = length_;
  state_ = State::Starting;
  issue(Command::Build);
  return true;
}

bool Controller::catchUp() {
  advance();
  if (state_ != State::On) return false;
  const MonoTime now = now_();
  cut_ = now;
  until_ = now + delay_;
  state_ = State::Catching;
  issue(Command::CatchUp);
  return true;
}

void Controller::skip() {
  delay_ = Duration::zero();
  state_ = State::Off;
  until_.reset();
  cut_.reset();
  issue(Command::SkipToLive);
}

bool Controller::TurnOn() {
  std::lock_guard lock(mu_);
  return turnOn();
}

void Controller::Arm() {
  std::lock_guard lock(mu_);
  delay_ = length_;
  state_ = State::On;
  until_.reset();
  cut_.reset();
  issue(Command::Build);
}

void Controller::Skip() {
  std::lock_guard lock(mu_);
  skip();
}

bool Controller::CatchUp() {
  std::lock_guard lock(mu_);
  return catchUp();
}

// One lock for the whole decision, so that a command arriving in between
// cannot make the switch act on a state it did not see.
void Controller::Toggle(const std::string& offMode, bool offOnly) {
  std::lock_guard lock(mu_);
  advance();
  if (state_ == State::Off) {
    if (!offOnly) turnOn();
    return;
  }
  if (offMode == "catchup") {
    if (state_ == State::Catching) return;
    if (!catchUp()) skip();
    return;
  }
  skip();
}

void Controller::SetLength(Duration length) {
  std::lock_guard lock(mu_);
  length_ = length;
  changed();
}

Snapshot Controller::snapshot() {
  std::lock_guard lock(mu_);
  advance();
  Snapshot s{state_, length_, delay_, Duration::zero()};
  if (until_) s.left = std::chrono::duration_cast<Duration>(*until_ - now_());
  return s;
}

std::shared_ptr<Broadcast> Controller::Changed() {
  std::lock_guard lock(mu_);
  if (!change_) change_ = std::make_shared<Broadcast>();
  return change_;
}

Plan Controller::plan() {
  std::lock_guard lock(mu_);
  return Plan{seq_, cmd_, delay_, length_, cut_};
}

}  // namespace lagwell::relay
