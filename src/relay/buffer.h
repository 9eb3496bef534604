// The packets one OBS connection sent, in arrival order, read by every
// destination through its own cursor. The buffer keeps exactly what the
// slowest cursor still needs, keeps the latest codec headers aside so a cursor
// can start anywhere, moves cursors that fall too far behind to a fresh key
// frame, and hands delayed packets to the drive spool past the RAM cap.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "media/flv.h"
#include "relay/controller.h"
#include "relay/storage.h"
#include "rtmp/message.h"

namespace lagwell::relay {

using rtmp::RawMedia;

// Track filters of a cursor.
inline constexpr int kTrackNone = -2;
inline constexpr int kTrackAll = -1;

struct Packet {
  RawMedia msg;  // the body bytes are shared, never copied
  MonoTime arrived;
  Kind k = Kind::Frame;
  uint8_t track = 0;
  bool spooled = false;  // has a spool record (kept aside, by absolute number)
};

struct CodecHeader {
  uint8_t key[3] = {0, 0, 0};  // message type, track, video packet type
  RawMedia msg;
};

class Buffer;

// Which key frame a jump lands on.
enum class KeyFrame { First, Newest };
// The codec headers a jump passes over: delivered before the key frame it
// lands on, or dropped (with any still pending) by a reader that sends the
// kept headers itself.
enum class Headers { Keep, Drop };

// How a reader hears of a new packet. The thread that pushed the packet runs
// the reader's step itself when the reader is parked and lets it (what is due
// goes out without blocking that thread); otherwise it wakes the reader. Many
// destinations then cost the pushing thread a few writes per packet instead
// of a thread wake-up each.
struct Waker {
  Wake wake;
  // Held by whoever steps the reader. Taken before the buffer's lock, which
  // the analysis can't be told: it belongs to another object, and clang
  // checks such an order only with its beta warnings.
  Mutex mu;
  // True when it sent what was due and the reader needn't wake; false
  // leaves the reader to it.
  std::function<bool()> step GUARDED_BY(mu);
  void poke();
};

class Cursor {
 public:
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  struct Peek {
    Packet p;
    int64_t abs = 0;  // the packet's absolute number, for Buffer::body
    bool found = false;
    bool closed = false;
  };

  void setTrack(int t);
  int trackNo();
  Peek head();
  uint64_t generation();
  void advance();
  // Asks for a wake-up with the next packet although head() found one (a
  // reader waiting for a key frame).
  void wantNext();
  // Moves to a key frame of the cursor's track: the first or the newest
  // held, or with `by` the newest that arrived by then, whichever was asked.
  // False when there is none; the cursor stays.
  bool skipTo(KeyFrame which, std::optional<MonoTime> by, Headers passed);
  // Moves to the first key frame that arrived at `t` or later, keeping the
  // codec headers passed over; false when none has arrived yet. A cursor
  // without video lands on the first packet from `t`.
  bool skipPast(MonoTime t);
  Duration lag(MonoTime now);
  // Up to max packets of the cursor's track after the absolute number
  // `after` (from the head when it lies before), without moving: a reader
  // preparing what it sends later.
  std::vector<Peek> ahead(int64_t after, size_t max);
  void close();

  // Poked when a packet arrives after head() found nothing, when the buffer
  // moves the cursor and when it closes; waited on outside the lock.
  Wake& wake() { return wake_->wake; }
  Waker& stepper() { return *wake_; }
  const std::string& name() const { return name_; }

 private:
  friend class Buffer;
  Cursor(Buffer& b, std::string name, int track, int64_t pos)
      : b_(b), name_(std::move(name)), track_(track), pos_(pos) {}

  Buffer& b_;
  std::string name_;
  // Guarded by the buffer's lock. Not annotated: Buffer is declared after
  // Cursor, so b_.mu_ can't be named here, and the buffer reaches its
  // cursors through pointers the analysis can't tie to its own lock.
  int track_;
  int64_t pos_;
  std::deque<int64_t> pending_;
  uint64_t gen_ = 0;
  uint64_t seen_ = 0;
  bool closed_ = false;
  // The last head() found nothing: only then does a new packet concern the
  // reader. A reader that holds a packet back waits for its due time, and
  // packets that arrive meanwhile are due later still.
  bool waiting_ = true;
  // Shared so that a push can poke it after letting go of the lock, when the
  // cursor may be gone already.
  std::shared_ptr<Waker> wake_ = std::make_shared<Waker>();
};

class Buffer final : public SpoolOwner {
 public:
  struct Options {
    Storage* st = nullptr;
    std::function<bool()> delayed;     // a delay is in force now
    std::function<Duration()> maxLag;  // how far a cursor may fall behind
  };
  explicit Buffer(Options opts);
  ~Buffer() override;

  void push(RawMedia msg, MonoTime arrived, Kind k, uint8_t track = 0);
  // While held, pushes only note the readers to wake and pokeHeld() wakes
  // them: packets that arrived together go out in one write. Only the
  // thread that pushes calls these.
  void hold(bool on);
  void pokeHeld();
  // The body of a packet that head() returned: from RAM, or read back from the
  // drive outside the lock.
  Result<SharedBytes> body(const Cursor::Peek& peek);
  std::vector<RawMedia> headersFor(Cursor& c);
  // Every kept header with its track, in kept order.
  std::vector<CodecHeader> headers();
  // Keeps a header without buffering a packet (test mode: the layout is
  // learnt, nothing is held for sending).
  void keepOnly(const RawMedia& msg, uint8_t track);
  // (body bytes held, arrival of the oldest packet).
  std::pair<int64_t, MonoTime> size();
  // Packets held that arrived at `from` or later.
  int64_t countSince(MonoTime from);
  std::unique_ptr<Cursor> newCursor(std::string name, int track);
  void signal();
  void close();
  void shutdown();

  // spoolOwner
  std::optional<SharedBytes> takeBody(OnDisk& rec) override;
  void stored(OnDisk& rec, std::shared_ptr<Segment> seg, int64_t off) override;

 private:
  friend class Cursor;
  bool wants(const Cursor& c, const Packet& p) const;
  int64_t low(const Cursor& c) const;
  int64_t end() const REQUIRES(mu_) { return base_ + static_cast<int64_t>(items_.size()); }
  std::optional<Cursor::Peek> peek(Cursor& c) REQUIRES(mu_);  // nullopt: nothing
  bool jump(Cursor& c, KeyFrame which, std::optional<MonoTime> by, Headers passed) REQUIRES(mu_);
  bool land(Cursor& c, int64_t at, Headers passed) REQUIRES(mu_);
  int64_t firstFrom(MonoTime t) const REQUIRES(mu_);
  void floor(MonoTime t) REQUIRES(mu_);
  void trim() REQUIRES(mu_);
  void forget(Packet& p, int64_t abs) REQUIRES(mu_);
  void keepHeader(const Packet& p) REQUIRES(mu_);
  void wakeAll() REQUIRES(mu_);
  // The readers a new packet concerns; poked once the lock is let go, so
  // that they don't wake only to wait for it.
  void waiting(std::vector<std::shared_ptr<Waker>>& out) REQUIRES(mu_);

  Options opts_;
  // Also guards every cursor's fields and every spool record: those are
  // other objects, whose fields can't name this one's lock for the analysis.
  Mutex mu_;
  std::deque<Packet> items_ GUARDED_BY(mu_);
  std::deque<int64_t> configAt_ GUARDED_BY(mu_);  // absolute numbers of the held headers, ascending
  int64_t base_ GUARDED_BY(mu_) = 0;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<Cursor*> cursors_ GUARDED_BY(mu_);
  std::shared_ptr<Spool> sp_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::shared_ptr<OnDisk>> disk_ GUARDED_BY(mu_);  // spool records by absolute number
  std::vector<CodecHeader> headers_ GUARDED_BY(mu_);
  // The pushing thread's own: readers to poke, kept from push to push so
  // that the packet path allocates nothing for them.
  bool holding_ = false;
  std::vector<std::shared_ptr<Waker>> toWake_;
};

}  // namespace lagwell::relay
