// The one broadcast delay shared by every input and sender: its configured
// length, the delay in force, the state the user sees, and the numbered
// command senders act on. It never touches packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_fields.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "relay/timings.h"

namespace lagwell::relay {

// Due times, time-outs and every other schedule run on the monotonic clock,
// which no clock step moves; the wall clock only stamps what is shown.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The state shown to the user: "off", "starting", "on" or "catching".
enum class State { Off, Starting, On, Catching };
const char* stateName(State s);

// Commands senders act on; 0 before the first.
enum class Command : int { None = 0, Build = 1, SkipToLive = 2, CatchUp = 3, Stretch = 4, SpeedUp = 5 };

// The delay moved by playing at another speed instead of by a cut: from
// `from` at `since` it grows by 1 - speed a second (0.93 builds 7 % of the
// time passed, 1.07 leaves at that rate) until it reaches `to`.
struct Ramp {
  MonoTime since;
  Duration from{};
  Duration to{};
  double speed = 1;

  MonoTime ends() const;
  Duration at(MonoTime t) const;
  // When a packet of this arrival goes out: every packet once, in order,
  // the ones that fall due before the end at the ramp's speed.
  MonoTime due(MonoTime arrived) const;
};

// The delay's course: ramps in the order they start, each for the packets
// from where viewers are when it starts (since - from) on. Before the first,
// packets follow the delay in force.
using Course = std::vector<Ramp>;
// The ramp a packet of this arrival goes out by; null for none.
const Ramp* rampFor(const Course& course, MonoTime arrived);
// When a packet of this arrival goes out, by the course or the delay `base`.
MonoTime dueOn(const Course& course, Duration base, MonoTime arrived);
// The delay viewers have at t.
Duration delayOn(const Course& course, Duration base, MonoTime t);

// How far a build by speed may slow the stream, and leaving may speed it up.
inline constexpr double kMinRate = 0.02;
inline constexpr double kMaxRate = 0.25;

struct Snapshot {
  State state = State::Off;
  Duration length{};
  Duration delay{};
  Duration left{};
  Duration dump{};   // dumped stretches viewers have not yet passed
  double speed = 1;  // while the delay is built or left by speed
};
json::Json toJson(const Snapshot& s);

// Packets that arrived in [from, to) never reach a delayed output.
struct DumpSpan {
  MonoTime from;
  MonoTime to;
  // Viewers go straight on past it, the delay shorter by it; otherwise the
  // delay screen plays in its place and the delay stays.
  bool jump = false;
};

// What becomes of the delay after a dump: the delay screen fills the cut
// (the delay stays), or viewers go straight on and the delay builds again by
// slowing down, or stays that much shorter.
enum class Rebuild { Screen, Stretch, None };
using DumpSpans = std::shared_ptr<const std::vector<DumpSpan>>;

// The span that holds a packet of this arrival, if any.
const DumpSpan* dumpedAt(const DumpSpans& spans, MonoTime arrived);

enum class DumpResult { Dumped, NotOn, OutOfRange };

// What a dump press cut: the stretch it left, and the earlier stretches it
// took in.
struct DumpCut {
  DumpSpan span;
  std::vector<DumpSpan> absorbed;
};

// What senders and the buffer read, copied under the lock.
struct Plan {
  uint64_t seq = 0;
  Command cmd = Command::None;
  Duration delay{};
  Duration length{};
  std::optional<MonoTime> cut;
  DumpSpans dumps;  // null when nothing is dumped
  // While the delay is built or left by speed: `delay` holds until the
  // course's first ramp starts.
  Course course;
  uint64_t courseRev = 0;  // moves when a ramp is added to the course
};

class Controller {
 public:
  using Clock = std::function<MonoTime()>;

  explicit Controller(
      Duration length, Clock now = [] { return MonoClock::now(); }, Timings timings = {});

  bool turnOn();
  void arm();
  void skip();
  bool catchUp();
  // Builds the delay by playing slower by `rate` (kMinRate to kMaxRate),
  // from the delay in force to the length, or turns a build behind the
  // delay screen into one by speed. False when there is nothing to build.
  bool stretch(double rate);
  // Leaves the delay by playing faster by `rate`: viewers reach live without
  // a cut. Only with the delay on, or while it is built by speed.
  bool speedUp(double rate);
  // offMode "catchup" lets viewers catch up, "speedup" plays them to live
  // faster by `rate`; anything else cuts to live. buildMode "stretch" builds
  // by playing slower by `rate`, anything else behind the delay screen.
  void toggle(const std::string& offMode, bool offOnly, const std::string& buildMode = "screen", double rate = 0);
  void setLength(Duration length);
  // Cuts what arrived in the last `last` out of every delayed output. Only
  // with the delay on at full length, and for 1 s up to the delay. A press
  // that reaches into a stretch still to be cut extends it further back, so
  // that every press cuts `last` more (never more than the delay holds).
  // By the delay screen, or by going straight on and building again at `rate`.
  DumpResult dump(Duration last, DumpCut* cut = nullptr, Rebuild rebuild = Rebuild::Screen, double rate = 0);
  Snapshot snapshot();
  // Closed at the next change; ask again after it fires.
  std::shared_ptr<Broadcast> changed();
  Plan plan();

 private:
  void advance() REQUIRES(mu_);
  void issue(Command cmd) REQUIRES(mu_);
  void notifyChanged() REQUIRES(mu_);
  bool turnOnLocked() REQUIRES(mu_);
  bool catchUpLocked() REQUIRES(mu_);
  // The delay viewers have now: a ramp's, else the delay in force.
  Duration delayNow() REQUIRES(mu_);
  void skipLocked() REQUIRES(mu_);
  bool stretchLocked(double rate) REQUIRES(mu_);
  bool speedUpLocked(double rate) REQUIRES(mu_);
  void pruneDumps() REQUIRES(mu_);
  void jumpPast(const DumpSpan& d, Rebuild rebuild, double rate) REQUIRES(mu_);

  Mutex mu_;
  Duration length_ GUARDED_BY(mu_);
  Duration delay_ GUARDED_BY(mu_){};
  State state_ GUARDED_BY(mu_) = State::Off;
  std::optional<MonoTime> until_ GUARDED_BY(mu_);
  std::optional<MonoTime> cut_ GUARDED_BY(mu_);
  Course course_ GUARDED_BY(mu_);  // delay_ holds until it starts
  uint64_t courseRev_ GUARDED_BY(mu_) = 0;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  Command cmd_ GUARDED_BY(mu_) = Command::None;
  DumpSpans dumps_ GUARDED_BY(mu_);  // replaced, never changed in place: plans share it
  Clock now_ GUARDED_BY(mu_);
  const Timings timings_;  // how far behind a cursor may be, which decides how long dumps are kept
  std::shared_ptr<Broadcast> change_ GUARDED_BY(mu_);
};

}  // namespace lagwell::relay
