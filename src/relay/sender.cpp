/*
 * Carries one input's buffered packets to one destination, over as many connections as it takes.
 * egress() is the outer loop: it waits while the output is off, not ready or giving way, calls
 * publish() for one connection, and backs off after a failure. publish() runs a Timeline against a
 * TimelineView of the sender, while a second thread in watch() closes the connection when it falls
 * too far behind. Other threads steer the loop through atomics, fields under mu_ and a notify on
 * the cursor's waker, so a flag has to be set before the kick that announces it.
 */
#include "relay/sender.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "media/flv.h"
#include "platform/tcp_conn.h"
#include "relay/record.h"
#include "relay/timeline.h"
#include "relay/timings.h"
#include "rtmp/client.h"
#include "rtmp/conn.h"

namespace lagwell::relay {
namespace {

// Values start at 1 because a std::error_code with value 0 tests as no error.
enum class Reason { Stop = 1, Yield, Refused, Dial };

class ReasonCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay"; }
  std::string message(int c) const override {
    switch (static_cast<Reason>(c)) {
      case Reason::Stop:
        return "stopped";
      case Reason::Yield:
        return "stepping aside";
      case Reason::Refused:
        return "refused";
      case Reason::Dial:
        return "dial";
    }
    return "relay";
  }
};
// Error codes compare their categories by address, so every code must come from this one static
// object.
const ReasonCategory& reasons() {
  static ReasonCategory c;
  return c;
}
std::error_code code(Reason r) { return {static_cast<int>(r), reasons()}; }

// A failure retrying cannot fix; its text is the wrapped error's.
Error refused(const Error& e) { return Error(e.message(), code(Reason::Refused)); }

// Flattens a time point to a count that fits a std::atomic<int64_t>. The fields that store it use
// 0 for "not set".
int64_t monoNanos(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One RTMP client connection; every write must finish within the write time-out.
class Deadlined final : public Writer {
 public:
  explicit Deadlined(Duration writeTimeout) : writeTimeout_(writeTimeout) {}
  rtmp::Client c;
  // The deadline is a fixed point in time, so write() and flush() each renew it. Set once, it
  // would pass in the middle of a long stream.
  Status write(const RawMedia& m) override {
    if (c.conn() == nullptr) return Error("not connected");
    c.conn()->setWriteDeadline(std::chrono::steady_clock::now() + writeTimeout_);
    return c.queue(m);
  }
  Status flush() override {
    if (c.conn() == nullptr) return Error("not connected");
    c.conn()->setWriteDeadline(std::chrono::steady_clock::now() + writeTimeout_);
    return c.flush();
  }
  // stepInPassing() asks this before it steps on the thread that pushed a packet, which must not
  // block on a slow upload.
  bool hasRoom() override { return c.conn() != nullptr && c.conn()->hasRoom(); }
  bool canUnpublish() const override { return true; }
  Status unpublish() override { return c.unpublish(); }
  bool canClose() const override { return true; }
  // watch() calls this from its own thread to break a connection that the sender's thread is still
  // using.
  Status close() override {
    if (c.conn() != nullptr) c.conn()->close();
    return {};
  }

 private:
  const Duration writeTimeout_;
};

}  // namespace

Error errStop() { return Error("stopped", code(Reason::Stop)); }
Error errYield() { return Error("stepping aside", code(Reason::Yield)); }
bool isStop(const Error& e) { return e.is(code(Reason::Stop)); }
bool isYield(const Error& e) { return e.is(code(Reason::Yield)); }
// Keeps the cause's text and adds the Dial code that passingOutage() looks for.
Error dialError(const Error& cause) { return Error::withCause(cause.message(), cause, code(Reason::Dial)); }
// Whatever made dialTcp() fail, its error gets the Dial code, so look-up failures have to be ruled
// out separately. They count towards failed in noteFailure(); a passing outage doesn't.
bool passingOutage(const Error& e) {
  return !platform::isLookupFailure(e) && (e.is(code(Reason::Dial)) || e.is(std::errc::timed_out));
}

const char* senderStateName(SenderState s) {
  switch (s) {
    case SenderState::Waiting:
      return "waiting";
    case SenderState::Sending:
      return "sending";
    case SenderState::Paused:
      return "paused";
    case SenderState::Stopped:
      return "stopped";
    case SenderState::NotSetUp:
      return "not_set_up";
    case SenderState::Down:
      return "down";
  }
  return "waiting";
}

// Flags and some figures are left out at their resting value: a missing stalled, failed or
// live_in_s means false or 0. The plain counters, such as in_packets, are written even when 0.
json::Json toJson(const SenderStatus& s) {
  json::Json j{{"name", s.name}, {"input", s.input}, {"destination", s.destination}};
  if (s.track) j["track"] = *s.track;
  if (!s.lastError.empty()) j["last_error"] = s.lastError;
  if (s.serverNotFound) j["server_not_found"] = true;
  j["state"] = senderStateName(s.state);
  if (s.main) j["main"] = true;
  j["upstream_connected"] = s.connected;
  j["actual_delay_s"] = s.actualDelay;
  j["delay_screen"] = s.freezing;
  j["buffered_bytes"] = s.bufferedBytes;
  j["in_packets"] = s.inPackets;
  j["in_mbps"] = s.inMbps;
  j["out_packets"] = s.outPackets;
  if (s.liveIn != 0) j["live_in_s"] = s.liveIn;
  if (s.test) j["test"] = true;
  if (s.enhanced) j["enhanced"] = true;
  if (s.failed) j["failed"] = true;
  if (s.bytesOut != 0) j["bytes_out"] = s.bytesOut;
  if (s.stalled) j["stalled"] = true;
  return j;
}

// The request's parts are moved into the members, so the body must use the member name and not
// c.name, which is already empty-handed by then.
Sender::Sender(Config c)
    : name(std::move(c.name)),
      input(std::move(c.input)),
      dest(std::move(c.request.name)),
      platform(std::move(c.request.platform)),
      ctx(c.ctx),
      yieldTo_(std::move(c.request.yieldTo)),
      resolve_(std::move(c.request.resolve)),
      yield_(std::move(c.yield)),
      ready_(std::move(c.request.ready)),
      ctrl_(c.ctrl),
      in_(std::move(c.in)),
      split_(c.split),
      mainOnly_(c.mainOnly),
      vertical_(c.request.vertical),
      horizontal_(c.request.horizontal),
      record_(std::move(c.request.record)),
      restarts_(c.restarts),
      upstream_(std::move(c.request.url)),
      timings_(c.timings) {
  on = !c.request.manual;
  // A recording without the delay gets its own controller, starting from the shared plan's length.
  // ctrl() then returns that one, so later delay changes on the shared controller don't reach this
  // sender.
  if (record_ && !record_->includeDelay)
    ownCtrl_ = std::make_unique<Controller>(
        ctrl_->plan().length, [] { return MonoClock::now(); }, timings_);
  cur_ = in_->buf->newCursor(name, c.track);
}

Sender::~Sender() = default;

void Sender::kick() { cur_->wake().notify(); }

// The token is cancelled before the wake-up, so that the woken thread finds ctx.done() set and
// doesn't go back to sleep.
void Sender::cancel() {
  ctx.cancel();
  kick();
}

void Sender::sleep(Duration d) {
  if (d <= Duration::zero()) return;
  // Cancellation also kicks; the cap is only a safety net.
  cur_->wake().waitFor(std::min(d, kLongestSleep));
}

// Start also works on an output that is already on: it forgets the early drops and, with no
// connection open, sets retry_ to end the back-off wait. When the output was off, egress() is
// waiting for on itself and needs no retry_.
Status Sender::start() {
  if (paused) return errorf("OBS's own {} output is live and sends there itself", yieldTo_);
  failed = false;
  early_ = 0;
  const bool wasOn = on.exchange(true);
  if (wasOn && !up) retry_ = true;
  kick();
  return {};
}

// Only flips the flag and wakes the sender. The running timeline learns of it from
// TimelineView::going(), which then returns errStop().
void Sender::stop() {
  on = false;
  kick();
}

Status Sender::ready() {
  // The callback runs before mu_ is taken, because it takes the settings lock and the two must not
  // nest.
  if (ready_) {
    if (auto st = ready_(); !st) return st;
  }
  MutexLock lock(mu_);
  if (pickErr_) return Error(*pickErr_);
  return {};
}

// Text and look-up flag are read under one lock, so they belong to the same failure.
Sender::LastFailure Sender::lastErr() {
  MutexLock lock(mu_);
  return {lastErr_, lastLookup_};
}

void Sender::setLastErr(std::string e, bool lookup) {
  MutexLock lock(mu_);
  lastErr_ = std::move(e);
  lastLookup_ = lookup;
}

std::optional<Url> Sender::upstream() {
  MutexLock lock(mu_);
  return upstream_;
}

void Sender::setFreezing(bool v) {
  // The exchange makes a repeated value a no-op. egress() can therefore pass false after every
  // connection without logging an end of a screen that never played.
  if (freezing_.exchange(v) == v) return;
  if (v) {
    logf("{}: delay screen frozen for viewers", name);
  } else {
    logf("{}: delay screen over, viewers see the stream again", name);
  }
}

// If cond is already false the cursor isn't touched. Otherwise each turn moves it up to the delay
// point: with a 30 s delay, to what arrived 30 s ago, so sending resumes at the right distance
// behind OBS instead of with a backlog.
bool Sender::idle(const std::function<bool()>& cond) {
  for (;;) {
    if (ctx.done()) return false;
    if (!cond()) return true;
    const auto to = MonoClock::now() - ctrl().plan().delay;
    cur_->skipTo(KeyFrame::Newest, to, Headers::Drop);
    if (cur_->head().closed) return false;
    // The wait is capped because some conditions change without a notify on this waker, such as
    // another input ending or a retry time being reached.
    cur_->wake().waitFor(kIdlePoll);
  }
}

bool Sender::pickTrack() {
  // The cursor holds its place meanwhile; only a buffer that moved it (it
  // fell too far behind) makes the timeline look for a key frame.
  const uint64_t gen = cur_->generation();
  // False here means cancellation or the end of the stream came before the tracks were known.
  if (!idle([&] { return !in_->decided(); })) return false;
  if (horizontal_) {
    const int t = in_->horizontalTrack();
    cur_->setTrack(t);
    logf("{}: main picture is track {}", name, t);
  } else {
    auto v = in_->verticalTrack();
    if (!v) {
      const std::string why = fmt::format(
          "OBS sends no vertical video: tick Enhanced Broadcasting's vertical canvas in OBS ({})", in_->layoutText());
      {
        // While pickErr_ is set, ready() fails with it and status() shows an output that is on as
        // not set up. A vertical track that turns up later still ends the wait and clears it.
        MutexLock lock(mu_);
        pickErr_ = why;
      }
      logf("{}: {}. Skipped, the rest goes out as usual", name, why);
      if (!idle([&] { return !in_->verticalTrack().has_value(); })) return false;
      v = in_->verticalTrack();
      MutexLock lock(mu_);
      pickErr_.reset();
    }
    cur_->setTrack(*v);
    logf("{}: vertical video is track {}", name, *v);
  }
  // A changed generation means the cursor was moved while waiting. Counting a restart makes
  // TimelineView::restarted() tell the timeline that it doesn't continue where it stood.
  if (cur_->generation() != gen) ++restarts_;
  return true;
}

// Returns success when a wait ends by cancellation or the end of the stream, and the last error
// when that happens during a back-off wait, so the closing log line can name it. Waits double up
// to the cap: with a retryMin of 1 s and a retryMax of 10 s they would run 1, 2, 4, 8, 10, 10 s.
Status Sender::egress() {
  if (vertical_ || horizontal_) {
    if (!pickTrack()) return {};
  }
  const Timings& t = timings_;
  Duration wait = t.retryMin;
  for (;;) {
    // Stop, a missing key and the like all park here. Leaving the wait starts afresh: a new
    // restart is counted and the back-off returns to its minimum.
    if (!on || !ready()) {
      setLastErr("");
      if (!idle([&] { return !on || !ready().ok(); })) return {};
      logf("{}: started", name);
      ++restarts_;
      wait = t.retryMin;
    }
    if (yield_ && yield_()) {
      const std::string text = fmt::format("paused, OBS's own {} output is live", yieldTo_);
      logf("{}: {}", name, text);
      // While this is set, start() refuses and status() reports the pause.
      paused = true;
      const bool ended = idle([&] { return yield_(); });
      paused = false;
      if (!ended) return {};
      logf("{}: OBS's {} output ended, sending again", name, yieldTo_);
      setLastErr("");
      ++restarts_;
    }
    const MonoTime attemptStart = MonoClock::now();
    // Cleared before each attempt, so that a connection never made leaves 0 and upFor below comes
    // out as zero.
    connAt_ = 0;
    Status st = publish();
    up = false;
    setFreezing(false);
    if (st.ok() || ctx.done()) return st;
    const Error& err = st.error();
    // Stop and yield set no error and no back-off: the next turn of the loop parks at the matching
    // wait above.
    if (isStop(err)) {
      logf("{}: stopped, OBS and the other destinations carry on", name);
    } else if (!isYield(err)) {
      setLastErr(err.message(), platform::isLookupFailure(err));
      // Taken back by TimelineView::sent() at the next packet that goes out, which then reports
      // how much of the stream was lost.
      outage_ = true;
      const int64_t at = connAt_.load();
      const Duration upFor = at == 0 ? Duration::zero() : MonoClock::now().time_since_epoch() - Duration(at);
      noteFailure(err, upFor);
      // The test on at matters: a connection that was never made has an upFor of 0 and would
      // otherwise pass as dropped within 15 s.
      if (platform == "tiktok" && at != 0 && upFor < std::chrono::seconds(15)) {
        logf(
            "{}: TikTok dropped the stream {} after it connected ({}). TikTok may not take this video ({}): if it "
            "keeps happening, give TikTok an H.264 output of its own in OBS",
            name, formatSeconds(upFor), escapeForLog(err.message()), videoCodecs());
      }
      // An attempt that lasted longer than the longest wait counts as recovered, so the next
      // back-off starts small again.
      if (MonoClock::now() - attemptStart > t.retryMax) wait = t.retryMin;
      logf("{}: {}. Trying again in {}; OBS and the other destinations carry on", name, escapeForLog(err.message()),
           formatSeconds(wait));
      // Cleared just before the wait, so a Start pressed during the failed attempt doesn't cut
      // this wait short.
      retry_ = false;
      const MonoTime until = MonoClock::now() + wait;
      // Ends when the time is up, on Stop, or when Start sets retry_. After a Stop the loop comes
      // round to the first wait.
      if (!idle([&] { return MonoClock::now() < until && on && !retry_; })) return st;
      wait = std::min(wait * 2, t.retryMax);
    }
    ++restarts_;
  }
}

// What the timeline reads and calls of the sender, alive for one connection. It holds the step
// lock of the cursor's waker from construction to destruction, except inside sleep(), so the
// sender's thread and a thread pushing packets never step the timeline at the same time.
class Sender::TimelineView final : public TimelineHost {
 public:
  TimelineView(Sender& s, std::function<Result<Writer*>()> connect) : s_(s), connect_(std::move(connect)) {}
  Plan plan() override { return s_.ctrl().plan(); }
  Buffer& buf() override { return *s_.in_->buf; }
  Cursor& cur() override { return *s_.cur_; }
  bool restarted() override { return s_.restarts_ > 0; }
  bool split() override { return s_.split_; }
  // Asked for the reason to end, if there is one. The error chosen decides what egress() does
  // next: yield and stop are no failures, while anything else is recorded unless the sender was
  // cancelled.
  Status going() override {
    if (s_.yield_ && s_.yield_()) return errYield();
    if (!s_.on) return errStop();
    if (s_.ctx.done()) return s_.ctx.error();
    return {};
  }
  bool yields() override { return static_cast<bool>(s_.yield_); }
  void setFreezing(bool on) override { s_.setFreezing(on); }
  bool freezing() override { return s_.freezing_; }
  std::shared_ptr<const Clip> clip(int track) override { return s_.in_->clip(track); }
  Result<std::unique_ptr<AudioStretcher>> stretchAudio(Body config, int bitRate, double speed) override {
    return startAudioStretcher(config, bitRate, speed, s_.ctx);
  }
  Result<std::vector<std::vector<uint8_t>>> spliceAudio(Body config, int bitRate,
                                                        const std::vector<std::vector<uint8_t>>& stretched,
                                                        const std::vector<std::vector<uint8_t>>& own,
                                                        int fade) override {
    return spliceStretchedAudio(config, bitRate, stretched, own, fade, s_.ctx);
  }
  Result<std::unique_ptr<VideoSplicer>> spliceVideo(int track, Duration base, int bitRate, Duration from) override {
    // The screen's clip was fitted to the track's look: the splice matches it the same way.
    const auto c = s_.in_->clip(track);
    if (!c || !c->src) return Error("video splice: the track's look is not known yet");
    // Shared by every output that resumes at the same picture, it lives as
    // long as one of them reads it.
    return s_.in_->splices.get(track, base, from,
                               [&] { return startVideoSplicer(c->src->v, bitRate, from, Context()); });
  }
  void describeTrack(int track, const SharedBytes& config, const SharedBytes& key) override {
    s_.in_->describeTrack(s_.name, track, config, key);
  }
  void sent(MonoTime arrived) override {
    ++s_.outPackets_;
    // Swapping in the new arrival time yields that of the last packet before the outage. If that
    // one arrived at 100 s and this one at 112 s, 12 s of the stream were never sent. A first
    // packet ever has nothing to compare with and says nothing.
    const int64_t before = s_.lastSentArrival_.exchange(monoNanos(arrived));
    if (s_.outage_.exchange(false) && before != 0) {
      const Duration lost = arrived.time_since_epoch() - Duration(before);
      if (lost > kOutageWorthSaying) {
        logf("{}: back after the outage; {} of the stream aired meanwhile and was dropped, the delay stays {}", s_.name,
             formatSeconds(lost), formatSeconds(s_.ctrl().plan().delay));
      }
    }
  }
  Result<Writer*> connect() override { return connect_(); }
  MonoTime now() override { return MonoClock::now(); }
  // Lets go of the step lock while asleep, so that the ingest may step. The
  // lock is this object's for its life, which the analysis can't follow.
  void sleep(Duration d) override NO_THREAD_SAFETY_ANALYSIS {
    // Written before the lock is released, since stepInPassing() reads it under that lock. It uses
    // the same cap as Sender::sleep(), so it matches the real wake-up time.
    parkedUntil_ = MonoClock::now() + std::min(d, kLongestSleep);
    stepping_.unlock();
    s_.sleep(d);
    stepping_.lock();
  }

  // Steps the timeline for the thread that pushed a packet, if the
  // connection takes it without blocking; true when the sender may sleep on.
  bool stepInPassing(Timeline& tl) {
    Writer* w = tl.connection();
    // Without a connection, or with no room in it, the step is left to the sender's own thread,
    // which may block or dial.
    if (w == nullptr || !w->hasRoom()) return false;
    const Duration d = tl.step();
    // The next step is due d from now, and the sleeper can stay down only if it wakes by then
    // anyway. Parked until 500 ms and stepped at 200 ms, a d of 300 ms lets it sleep on; a d of
    // 100 ms is due at 300 ms and needs it awake.
    return !tl.ended() && MonoClock::now() + d >= parkedUntil_;
  }

 private:
  // Must stay declared before stepping_, whose initialiser reads it.
  Sender& s_;
  std::function<Result<Writer*>()> connect_;
  MutexLock stepping_{s_.cur_->stepper().mu};
  MonoTime parkedUntil_{};  // guarded by the step lock
};

// One connection from dial to close. The result is success at the end of the stream, or the reason
// it ended. w owns the connection, and the timeline and the watcher hold plain pointers to it, so
// w has to outlive both.
Status Sender::publish() {
  std::unique_ptr<Writer> w;
  auto watchStop = std::make_shared<Broadcast>();
  std::thread watcher;
  std::string host;
  // May succeed once per publish(): a second success would assign to a std::thread that is still
  // joinable, which terminates the program.
  auto connect = [&]() -> Result<Writer*> {
    if (resolve_) {
      auto u = resolve_();
      // Marked as refused, so noteFailure() sets failed at once instead of counting early drops.
      if (!u) return refused(u.error());
      MutexLock lock(mu_);
      upstream_ = *u;
    }
    if (record_) {
      // A recording stands in for the connection: it sets up and connAt_ and gets a watcher just
      // like a platform does.
      auto r = startRecording(*record_, name, bytesOut_);
      if (!r) return r.error();
      w = std::move(*r);
      up = true;
      connAt_ = monoNanos(MonoClock::now());
      watcher = std::thread([this, wp = w.get(), watchStop] { watch(*wp, watchStop); });
      return w.get();
    }
    auto url = upstream();
    if (!url) return refused(Error("no server address"));
    auto d = std::make_unique<Deadlined>(timings_.writeTimeout);
    d->c.url = *url;
    d->c.dialContext = [sendBuffer = timings_.sendBuffer](
                           const Context& dctx, std::string_view,
                           std::string_view address) -> Result<std::unique_ptr<rtmp::Conn>> {
      auto c = rtmp::dialTcp(dctx, address);
      // The Dial code separates a connection that couldn't be made from one the platform answered
      // and then turned down.
      if (!c) return dialError(c.error());
      if (auto st = (*c)->socket().setSendBufferSize(sendBuffer); !st) {
        logf("send buffer for {}: {} (sending with the system's)", address, st.error().message());
      }
      return std::unique_ptr<rtmp::Conn>(std::move(*c));
    };
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings_.connectTimeout);
    if (auto st = d->c.initialize(ctx.child(deadline)); !st) {
      // Past the deadline the socket was closed under the call: say so
      // rather than pass on what the closed socket reported.
      if (!ctx.done() && std::chrono::steady_clock::now() >= deadline) {
        return Error(
            fmt::format("connect to {}: timed out after {}", url->host, formatSeconds(timings_.connectTimeout)));
      }
      return Error::withCause(fmt::format("connect to {}: {}", url->host, st.error().message()), st.error());
    }
    host = url->host;
    w = std::move(d);
    up = true;
    // From now on a failure counts as a drop after connecting, with its time up measured from this
    // moment.
    connAt_ = monoNanos(MonoClock::now());
    describe(host);
    watcher = std::thread([this, wp = w.get(), watchStop] { watch(*wp, watchStop); });
    return w.get();
  };
  Status st;
  {
    TimelineView view(*this, connect);  // holds the step lock but while asleep
    // Declared after view, so it is destroyed first, while the view still holds the step lock.
    Timeline tl(view);
    Waker& wk = cur_->stepper();
    // The view took the step lock for its life; the analysis sees no lock
    // held by a member from outside it.
    wk.mu.assertHeld();
    // Lets a thread that pushes packets step this timeline. The hook refers to locals, so it must
    // not survive them.
    wk.step = [&] { return view.stepInPassing(tl); };
    st = tl.run();
    // Cleared while the step lock is held, so no pushing thread can be inside the hook or enter it
    // once view and tl are gone.
    wk.step = nullptr;
  }
  // The watcher is stopped and joined before w is used again. After that, nobody else can close
  // the connection during unpublish().
  watchStop->close();
  if (watcher.joinable()) watcher.join();
  // The stream is ended properly only when the end was wanted: end of input, yield, stop or
  // cancellation. After a failure the connection is just closed.
  if (w && w->canUnpublish() && (st.ok() || isYield(st.error()) || isStop(st.error()) || ctx.done())) {
    if (w->unpublish()) logf("{}: stream ended on the platform", name);
  }
  if (w && w->canClose()) (void)w->close();
  return st;
}

// Runs on its own thread beside the timeline and does two things: it closes a connection that lags
// beyond the limit, and it keeps stalledSince_ up to date for status(). A writer that can't be
// closed isn't watched.
void Sender::watch(Writer& w, const std::shared_ptr<Broadcast>& stop) {
  if (!w.canClose()) return;
  const Timings& t = timings_;
  int64_t outBefore = outPackets_;
  MonoTime moved = MonoClock::now();
  // Clears the stall on every way out, the early return included, so the next connection doesn't
  // begin as stalled.
  struct Unstall {
    std::atomic<int64_t>& since;
    ~Unstall() { since = 0; }
  } unstalled{stalledSince_};
  while (!stop->waitFor(t.watchTick)) {
    const MonoTime now = MonoClock::now();
    const Duration lag = cur_->lag(now);
    const Plan p = ctrl().plan();
    // With a delay of 20 s, a length of 30 s, a lagMin of 10 s and a lagSlack of 5 s the limit
    // would be 35 s.
    const Duration limit = std::max({p.delay, p.length, t.lagMin}) + t.lagSlack;
    // Closing the connection makes the sender's blocked or next write fail. publish() then returns
    // an error and egress() reconnects.
    if (lag > limit) {
      logf("{}: {} behind (limit {}), the upload can't keep up: reconnecting", name, formatSeconds(lag),
           formatSeconds(limit));
      (void)w.close();
      return;
    }
    // Stalled: packets are overdue and none has left for a while. While the
    // delay screen plays, what leaves is the screen, not buffered packets.
    const int64_t outNow = outPackets_;
    // The clock restarts whenever a packet left, the screen plays or nothing is overdue. With a 30
    // s delay and a stallAfter of 5 s, the lag must pass 35 s and then 5 s go by without a packet.
    if (outNow != outBefore || freezing_ || lag <= p.delay + t.stallAfter) moved = now;
    outBefore = outNow;
    const bool stalled = now - moved >= t.stallAfter;
    if (stalled && stalledSince_ == 0) {
      // Counts from the last sign of progress, not from now, so the status shows the whole stall.
      stalledSince_ = monoNanos(moved);
      logf("{}: stalled, the platform has taken nothing for {}", name, formatSeconds(now - moved));
    } else if (!stalled && stalledSince_ != 0) {
      stalledSince_ = 0;
      logf("{}: the platform takes the stream again", name);
    }
  }
}

// Decides whether a failure marks the output as failed. That flag doesn't end the retries; it
// tells the status that they aren't likely to help soon.
void Sender::noteFailure(const Error& e, Duration upFor) {
  const Timings& t = timings_;
  if ((platform == "record" && upFor < t.failReset) || e.is(code(Reason::Refused))) {
    failed = true;
    return;
  }
  // The connection was never made and the cause is expected to pass, so neither the count nor the
  // flag changes.
  if (upFor == Duration::zero() && passingOutage(e)) {
    return;
  }
  if (upFor >= t.failReset) {
    early_ = 0;
    failed = false;
  }
  // The count goes up only for a drop within earlyDrop. With an earlyDrops of 3 the third one sets
  // failed; a connection that lasted longer than earlyDrop but less than failReset leaves the
  // count as it was.
  if (upFor < t.earlyDrop && ++early_ >= t.earlyDrops) failed = true;
}

std::string Sender::videoCodecs() {
  std::string out;
  for (const RawMedia& h : in_->buf->headersFor(*cur_)) {
    // Only sequence starts name a codec, so other headers and audio are passed over. Without video
    // headers yet the text is empty.
    if (h.type != rtmp::kTypeVideo || !isSequenceStart(h.body.span())) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("track {} {}", messageTrack(h), videoCodec(h.body.span()));
  }
  return out;
}

void Sender::describe(const std::string& host) {
  const std::string what =
      split_ ? fmt::format("video track {} and audio track 0 only (single-track), and metadata", cur_->trackNo())
             : std::string("everything OBS sends");
  logf("{}: connected to {}, sending {}: {}", name, host, what, videoCodecs());
}

// Puts the figures together from atomics and short locks, so they may be moments apart. The packet
// count is read once, so that connected, outPackets and liveIn agree with each other.
SenderStatus Sender::status() {
  SenderStatus s;
  s.name = name;
  s.input = input;
  s.destination = dest;
  const int track = cur_->trackNo();
  if (split_ && !mainOnly_ && track >= 0) s.track = track;
  s.main = dest == input;
  const int64_t outN = outPackets_.load();
  s.connected = up && outN > 0;
  const MonoTime now = MonoClock::now();
  if (s.connected && lastSentArrival_ != 0)
    s.actualDelay = inSeconds(now.time_since_epoch() - Duration(lastSentArrival_.load()));
  s.freezing = freezing_;
  s.bufferedBytes = in_->buf->size().first;
  s.inPackets = in_->inPackets;
  s.inMbps = in_->inKbps / 1000;
  s.outPackets = outN;
  if (outN == 0) {
    // With a delay of 30 s and an input that started 12 s ago, the first packet is due in 18 s.
    // Once a packet has gone out on any connection this stays 0.
    const Duration left = ctrl().plan().delay - (now - in_->startedAt);
    if (left > Duration::zero()) s.liveIn = inSeconds(left);
  }
  if (const auto u = upstream()) {
    s.test = u->fragment.find("bandwidthtest=true") != std::string::npos;
    s.enhanced = u->fragment.find("clientConfigId=") != std::string::npos;
  }
  s.bytesOut = bytesOut_;
  // The ready callback takes the settings lock and may reveal a key: ask once.
  std::optional<Error> readyErr;
  if (ready_) {
    if (auto st = ready_(); !st) readyErr = st.error();
  }
  // The callback's reason outranks a failed track pick, as in ready().
  std::optional<Error> nr = readyErr;
  if (!nr) {
    MutexLock lock(mu_);
    if (pickErr_) nr = Error(*pickErr_);
  }
  // The first case that matches names the state, so the order matters: an open connection beats
  // everything but a pending pick, and a stopped output without a key shows as stopped, not as not
  // set up.
  if ((vertical_ || horizontal_) && !readyErr && !in_->decided()) {
    s.state = SenderState::Waiting;
    s.lastError = "picking the video track";
  } else if (up) {
    s.state = SenderState::Sending;
    if (const int64_t since = stalledSince_; since != 0) {
      s.stalled = true;
      s.lastError = fmt::format("stalled: the platform has taken nothing for {}",
                                formatSeconds(now.time_since_epoch() - Duration(since)));
    }
  } else if (paused) {
    s.state = SenderState::Paused;
    s.lastError = fmt::format("paused, OBS's own {} output is live", yieldTo_);
  } else if (!on) {
    s.state = SenderState::Stopped;
  } else if (nr) {
    s.state = SenderState::NotSetUp;
    s.lastError = nr->message();
  } else if (const auto le = lastErr(); !le.text.empty()) {
    s.state = SenderState::Down;
    s.lastError = le.text;
    s.serverNotFound = le.lookup;
    s.failed = failed;
  } else {
    s.state = SenderState::Waiting;
  }
  return s;
}

// Goes through status(), so it runs the ready callback too and must not be called with the
// server's lock held.
void Sender::logStats() {
  const SenderStatus s = status();
  logf(
      "{}: in {:.1f} Mb/s, packets in {} out {}, viewers {:.1f} s behind, buffer {:.0f} MB, delay screen {}, "
      "upstream "
      "connected {}",
      name, s.inMbps, s.inPackets, s.outPackets, s.actualDelay, static_cast<double>(s.bufferedBytes) / 1e6, s.freezing,
      s.connected);
}

}  // namespace lagwell::relay
