#include "relay/timeline.h"

#include <algorithm>

#include "base/log.h"
#include "relay/timings.h"
#include "tools/audio_splice.h"

namespace lagwell::relay {
namespace {

using std::chrono::milliseconds;

using rtmp::kTypeAudio;
using rtmp::kTypeVideo;
constexpr Duration kResyncGap = milliseconds(20);
// How often a timeline looks for stretched audio while it waits.
constexpr Duration kStretchPoll = milliseconds(20);
// How long a build waits for B-frames already due: a few frames' time.
constexpr Duration kLongestDefer = milliseconds(500);
// How long the stream waits for a splice's frame before it gives the splice
// up: the screen plays on meanwhile, and the delay grows by the wait.
constexpr Duration kResumeLate = std::chrono::seconds(1);
Error sendError(const Error& e) { return Error::wrap("send", e); }

}  // namespace

Duration AudioOut::followOn(Duration at) {
  if (follow && std::chrono::abs(at - *follow) < 2 * format.duration) return *follow;
  follow.reset();
  return at;
}

int AudioOut::bitRate() const {
  if (frames == 0 || format.duration <= Duration::zero()) return 0;
  return static_cast<int>(static_cast<double>(bytes) * 8 / (static_cast<double>(frames) * inSeconds(format.duration)));
}

Duration OutputState::outputTime(Duration ts) const {
  if (speed == 1) return out + (ts - in);
  return out + std::chrono::duration_cast<Duration>((ts - in) / speed);
}

void OutputState::playAt(Duration ts, double s) {
  if (s == speed) return;
  out = outputTime(ts);
  in = ts;
  speed = s;
}

Duration OutputState::clockAt(MonoTime now) const {
  if (!clock) return last + std::chrono::duration_cast<Duration>(now - wall);
  return clock->second + std::chrono::duration_cast<Duration>(now - clock->first);
}

Status OutputState::send(const RawMedia& m, Duration ts) {
  RawMedia c = m;
  c.messageStreamId = rtmp::kPublishMessageStreamID;
  c.chunkStreamId = m.type == kTypeVideo ? 6 : 4;
  const int track = messageTrack(m);
  if (m.type == kTypeVideo && isVideoMetadata(m.body.span()) && ts - milliseconds(1) >= last) ts -= milliseconds(1);
  if (ts < Duration::zero()) ts = Duration::zero();
  if (split) {
    auto converted = m.type == kTypeAudio ? singleAudio(m.body) : single(m.body);
    if (!converted) return {};  // a message that carries several tracks is left out
    c.body = std::move(*converted);
  }
  c.timestamp = ts;
  if (auto st = w->write(c); !st) return st;
  last = std::max(last, ts);
  if (m.type == kTypeVideo) lastShown = std::max(lastShown, ts + compositionTime(c.body.span()));
  if (m.type == kTypeAudio) {
    AudioOut& a = audio[track];
    a.last = std::max(a.last, ts);
  }
  sentAny = true;
  return {};
}

void OutputState::note(const RawMedia& m, Kind k) {
  const int track = messageTrack(m);
  if (m.type == kTypeVideo) {
    if (k == Kind::Key) keys[track] = m.body;
    if (k == Kind::Config && isSequenceStart(m.body.span())) configs[track] = m.body;
  } else if (m.type == kTypeAudio && k == Kind::Config) {
    const ParsedAAC p = parseAAC(m.body.span());
    AudioOut& a = audio[track];
    a.format = p.a;
    a.silent = p.found;
    a.config = m.body;
  }
}

// The screen plays at the clock; output that ran ahead of it waits.
Status OutputState::freeze(MonoTime now) {
  const Duration ts = std::max(last, clockAt(now));
  // Silence, frame by frame, the earliest due track first.
  for (;;) {
    AudioOut* pick = nullptr;
    Duration pickAt{};
    for (auto& [track, a] : audio) {
      if (!a.silent) continue;
      const Duration next = a.last + a.format.duration;
      if (next <= ts && (pick == nullptr || next < pickAt)) {
        pick = &a;
        pickAt = next;
      }
    }
    if (pick == nullptr) break;
    RawMedia m;
    m.type = kTypeAudio;
    m.body = pick->format.silence();
    if (auto st = send(m, pickAt); !st) return st;
    pick->last = std::max(pick->last, pickAt);  // a silent frame always moves its track on
  }
  if (startSlate(ts)) {
    // The clip of every track, frame by frame, the earliest due first.
    for (;;) {
      SlateLoop* pick = nullptr;
      for (auto& [track, l] : *slate) {
        if (l.next <= ts && (pick == nullptr || l.next < pick->next)) {
          pick = &l;
        }
      }
      if (pick == nullptr) break;
      RawMedia m;
      m.type = kTypeVideo;
      if (!pick->cfgSent) {
        m.body = pick->clip->config;
        if (auto st = send(m, pick->next); !st) return st;
        pick->cfgSent = true;
      }
      m.body = pick->clip->frames[pick->i % pick->clip->frames.size()];
      if (auto st = send(m, pick->next); !st) return st;
      ++pick->i;
      pick->next += pick->clip->frame;
    }
  } else if (!keys.empty() && ts - lastVideo >= milliseconds(500)) {
    // No clip: the last picture, repeated every 500 ms.
    for (const auto& [track, body] : keys) {
      RawMedia m;
      m.type = kTypeVideo;
      m.body = body;
      if (auto st = send(m, ts); !st) return st;
    }
    lastVideo = ts;
  }
  last = std::max(last, ts);
  wall = now;
  return {};
}

bool OutputState::startSlate(Duration ts) {
  if (slate) return true;
  if (!clip || keys.empty()) return false;
  std::map<int, SlateLoop> loops;
  for (const auto& [track, key] : keys) {
    auto c = clip(track);
    // One track without a clip: every track freezes, so they stay alike.
    if (!c || c->frames.empty() || c->frame <= Duration::zero()) return false;
    loops[track] = SlateLoop{std::move(c), 0, false, ts};
  }
  slate = std::move(loops);
  return true;
}

Status OutputState::endSlate(Duration ts, const std::map<int, Resume>& resuming) {
  if (!slate) return {};
  slate.reset();
  inband.clear();
  // The decoder gets the stream's own configuration back after the clip's,
  // and the next key frame repeats it in-band.
  for (const auto& [track, cfg] : configs) {
    if (resuming.count(track) != 0) continue;
    inband[track] = true;
    RawMedia m;
    m.type = kTypeVideo;
    m.body = cfg;
    if (auto st = send(m, ts); !st) return st;
  }
  return {};
}

Timeline::Timeline(TimelineHost& h) : h_(h) {
  o_.split = h_.split();
  o_.clip = [this](int track) { return h_.clip(track); };
  const Plan p = h_.plan();
  seq_ = p.seq;
  delay_ = p.delay;
  course_ = p.course;
  courseRev_ = p.courseRev;
  want_ = h_.restarted() ? Jump::FirstKey : Jump::None;
  if (want_ != Jump::None && p.cmd == Command::CatchUp) cut_ = p.cut.value_or(kNoCut);
  gen_ = h_.cur().generation();
}

Status Timeline::run() {
  for (;;) {
    const Duration d = step();
    if (end_) return *end_;
    h_.sleep(d);
  }
}

Duration Timeline::step() {
  if (!end_) {
    auto r = due();
    if (!r)
      end_ = r.error();
    else if (!*r)
      end_ = Status{};
    else
      return **r;
  }
  return Duration::zero();
}

// One pass reads as its phases; a pass that moved the cursor or sent a packet
// starts over, so whatever is due goes out before the timeline waits.
Result<std::optional<Duration>> Timeline::due() {
  for (;;) {
    const Plan p = h_.plan();
    obey(p);
    if (auto st = h_.going(); !st) return st.error();
    Cursor::Peek h = look();
    if (deferred_ && (!picturesPending() || h_.now() - deferredAt_ > kLongestDefer)) {
      build(*deferred_);
      deferred_.reset();
    }
    goLiveAtCut(h);
    // A jump leaves the interval a resume was encoding.
    if (want_ != Jump::None && !resume_.empty()) abandonResume();
    feedResume();
    Pass pass = landOnKey(h);
    if (pass == Pass::On) pass = passDumped(p.dumps, h);
    if (pass == Pass::Again) continue;
    if (pass == Pass::Closed) return finish();
    if (course_.empty() && stretching()) {
      if (auto st = sendStretched(true); !st) return sendError(st.error());
    }
    const MonoTime now = h_.now();
    auto sent = sendDue(h, now);
    if (!sent) return sent.error();
    if (*sent == Pass::Again) continue;
    return untilDue(h, now);
  }
}

void Timeline::build(const Plan& p) {
  course_.clear();
  delay_ = p.delay;
  extra_ = Duration::zero();
  if (!o_.sentAny) return;
  h_.setFreezing(true);
  if (!resume_.empty()) {
    abandonResume();
  } else if (!startResume()) {
    want_ = Jump::FirstKey;
  }
}

namespace {

// When the pictures of an interval are shown, in order.
std::vector<Duration> shownTimes(const std::vector<std::pair<SharedBytes, Duration>>& gop) {
  std::vector<Duration> shown;
  shown.reserve(gop.size());
  for (const auto& [b, ts] : gop) shown.push_back(ts + compositionTime(b.span()));
  std::sort(shown.begin(), shown.end());
  return shown;
}

}  // namespace

bool Timeline::picturesPending() const {
  for (const auto& [track, gop] : o_.interval) {
    if (gop.size() < 2) continue;
    // Shown in order, the pictures sent leave no gap: the frame time is the
    // smallest step between them.
    const std::vector<Duration> shown = shownTimes(gop);
    Duration step = Duration::max();
    for (size_t i = 1; i < shown.size(); ++i) {
      if (shown[i] > shown[i - 1]) step = std::min(step, shown[i] - shown[i - 1]);
    }
    for (size_t i = 1; i < shown.size(); ++i) {
      if (shown[i] - shown[i - 1] > step + step / 2) return true;
    }
  }
  return false;
}

void Timeline::obey(const Plan& p) {
  if (p.seq != seq_) {
    deferred_.reset();  // the newest command decides
    switch (p.cmd) {
      case Command::Build:
        // Pictures decoded already but shown later than the last one sent
        // (B-frames) go out first, or viewers would never see them.
        if (o_.sentAny && resume_.empty() && picturesPending()) {
          deferred_ = p;
          deferredAt_ = h_.now();
          break;
        }
        build(p);
        break;
      case Command::SkipToLive:
        course_.clear();
        h_.setFreezing(false);
        // Live already and nothing held back: there is nothing to skip,
        // and a jump to the newest key frame would only drop packets.
        if (delay_ != Duration::zero() || extra_ != Duration::zero() || want_ != Jump::None) want_ = Jump::NewestKey;
        delay_ = Duration::zero();
        extra_ = Duration::zero();
        cut_ = kNoCut;
        break;
      case Command::CatchUp:
        course_.clear();
        cut_ = p.cut.value_or(kNoCut);
        break;
      case Command::Stretch:
      case Command::SpeedUp:
        // Nothing is cut: the packets go on from where viewers are, at the
        // ramp's pace. A build behind the delay screen turned into one by
        // speed still lands on a key frame first.
        takeRamp(p);
        break;
      case Command::None:
        break;
    }
  }
  seq_ = p.seq;
  // A dump that viewers go straight on past changes the course alone.
  if (p.courseRev != courseRev_) {
    takeCourse(p);
    courseRev_ = p.courseRev;
  }
}

void Timeline::takeRamp(const Plan& p) {
  if (p.course.size() != 1) {
    takeCourse(p);
    return;
  }
  // The ramp starts from where this connection's viewers are, which may not
  // be where the controller counts them: a landing on a key frame leaves
  // them up to an interval apart. It leads to the same delay, at its speed.
  const MonoTime now = h_.now();
  const Cursor::Peek head = h_.cur().head();
  const Duration lag = h_.freezing() && head.found ? std::chrono::duration_cast<Duration>(now - head.p.arrived)
                                                   : delayOn(course_, delay_, now - extra_) + extra_;
  Ramp r = p.course.front();
  r.from = lag;
  r.to = r.speed < 1 ? std::max(r.to, lag) : std::min(r.to, lag);
  r.since = std::max(r.since, now);
  course_ = {r};
  courseRev_ = p.courseRev;
  delay_ = lag;
  extra_ = Duration::zero();
}

void Timeline::takeCourse(const Plan& p) {
  if (course_.empty() || p.course.empty()) {
    course_ = p.course;
    delay_ = p.delay;
    return;
  }
  // A dump viewers go straight on past: its ramp starts where the cut ends,
  // when the cut's start falls due on this connection, which may run apart
  // from the controller's count. What lies before it keeps its ramps.
  Ramp last = p.course.back();
  const MonoTime starts = last.since - last.from;
  const DumpSpan* cut = nullptr;
  if (p.dumps) {
    for (const DumpSpan& d : *p.dumps) {
      if (d.jump && d.to == starts) cut = &d;
    }
  }
  std::erase_if(course_, [&](const Ramp& r) { return r.since - r.from >= starts; });
  if (cut == nullptr) {
    course_.insert(course_.end(), p.course.begin(), p.course.end());
    return;
  }
  // What goes out before the cut stays as late as it runs.
  delay_ += extra_;
  for (Ramp& r : course_) {
    r.since += extra_;
    r.from += extra_;
  }
  extra_ = Duration::zero();
  const MonoTime reached = dueOn(course_, delay_, cut->from);
  const bool holds = last.to == last.from;
  last.since = reached;
  last.from = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(reached - cut->to));
  if (holds) last.to = last.from;
  course_.push_back(last);
}

Cursor::Peek Timeline::look() {
  const Cursor::Peek h = h_.cur().head();
  // The buffer moved the cursor (it fell too far behind): what follows
  // doesn't continue what went out.
  const uint64_t gen = h_.cur().generation();
  if (gen != gen_) {
    resync_ = true;
    if (!resume_.empty()) abandonResume();
  }
  gen_ = gen;
  return h;
}

void Timeline::goLiveAtCut(const Cursor::Peek& h) {
  if (h.found && h.p.arrived >= cut_) {
    want_ = Jump::NewestKey;
    delay_ = Duration::zero();
    cut_ = kNoCut;
  }
}

Timeline::Pass Timeline::landOnKey(Cursor::Peek& h) {
  if (!h.found || want_ == Jump::None) return Pass::On;
  // A restart's first connection skips what the cursor kept aside: the
  // headers it needs go out when it connects.
  const Headers passed = h_.restarted() && !o_.sentAny ? Headers::Drop : Headers::Keep;
  const KeyFrame which = want_ == Jump::NewestKey ? KeyFrame::Newest : KeyFrame::First;
  if (h_.cur().skipTo(which, std::nullopt, passed)) {
    h = h_.cur().head();
    gen_ = h_.cur().generation();
    // Live from a key frame that arrived a moment ago: what came after it
    // plays at its own pace, that moment behind, rather than all at once
    // with timestamps running ahead of the clock.
    if (want_ == Jump::NewestKey && h.found) {
      extra_ = std::max(Duration::zero(),
                        std::chrono::duration_cast<Duration>(h_.now() - dueOn(course_, delay_, h.p.arrived)));
    }
    want_ = Jump::None;
    resync_ = true;
    return Pass::On;
  }
  if (h.closed) return Pass::Closed;
  want_ = Jump::FirstKey;
  h.found = false;  // wait for a key frame
  h_.cur().wantNext();
  return Pass::On;
}

// A dumped stretch: viewers get the delay screen where it would have
// played, then the stream again from the first key frame after it; or, when
// they go straight on past it, the screen only until that key frame.
// Codec headers passed over still go out: what follows needs them.
Timeline::Pass Timeline::passDumped(const DumpSpans& dumps, Cursor::Peek& h) {
  if (!h.found || want_ != Jump::None || h.p.k == Kind::Config) return Pass::On;
  const DumpSpan* d = dumpedAt(dumps, h.p.arrived);
  if (d == nullptr) return Pass::On;
  // Its own jump lands on a key frame: what a resume was making is void.
  resume_.clear();
  if (o_.sentAny) h_.setFreezing(true);
  if (h_.cur().skipPast(d->to)) {
    resync_ = true;
    return Pass::Again;
  }
  if (h.closed) return Pass::Closed;
  h.found = false;  // wait for the key frame after the stretch
  h_.cur().wantNext();
  return Pass::On;
}

MonoTime Timeline::dueAt(const Cursor::Peek& h) const { return dueOn(course_, delay_, h.p.arrived) + extra_; }

double Timeline::speedAt(const Cursor::Peek& h, MonoTime due) const {
  const Ramp* r = rampFor(course_, h.p.arrived);
  return r != nullptr && due - extra_ < r->ends() ? r->speed : 1;
}

Result<Timeline::Pass> Timeline::sendDue(const Cursor::Peek& h, MonoTime now) {
  if (!h.found || want_ != Jump::None) return Pass::On;
  const MonoTime due = dueAt(h);
  if (now < due) return Pass::On;
  resumeWait_ = false;
  if (!resumeReady(h, now - due)) {
    if (want_ != Jump::None) return Pass::Again;
    resumeWait_ = true;
    return Pass::On;
  }
  const double speed = speedAt(h, due);
  // Past the course's end the delay holds where it led.
  if (!course_.empty() && rampFor(course_, h.p.arrived) == &course_.back() && due - extra_ >= course_.back().ends()) {
    delay_ = course_.back().to;
    course_.clear();
  }
  if (auto st = open(); !st) return st.error();
  if ((resync_ || speed != o_.speed) && stretching()) {
    // Back to the stream's own audio where it follows on: spliced.
    if (auto st = sendStretched(true, !resync_ && speed == 1); !st) return sendError(st.error());
  }
  if (resync_) {
    if (auto st = dropSplices(); !st) return sendError(st.error());
  }
  // Decoding times go on after the last one sent, and so do presentation
  // times: with B-frames the last frame shown can lie past the last
  // decoded, and a key frame is never shown before its decoding time.
  if (resync_ && o_.sentAny) {
    const Duration after = std::max(o_.last, o_.lastShown) + kResyncGap;
    const Duration clock = o_.clock ? o_.clockAt(now) : after;
    if (after > clock && !held_) {
      // Right after what went out would run ahead of the clock: the stream
      // waits for it, later by that much from here on.
      extra_ += after - clock;
      held_ = true;
      return Pass::On;
    }
    o_.in = h.p.msg.timestamp;
    o_.out = std::max(after, clock);
    o_.speed = speed;
    // The audio that follows doesn't follow on from what went out before.
    for (auto& [track, a] : o_.audio) a.follow.reset();
  }
  o_.playAt(h.p.msg.timestamp, speed);
  h_.setFreezing(false);
  auto body = h_.buf().body(h);
  if (!body) {
    // The buffer moved the cursor meanwhile: the packet is no longer due.
    if (h_.cur().generation() != gen_) return Pass::Again;
    return body.error();
  }
  if (auto st = forward(h, std::move(*body), now); !st) return sendError(st.error());
  h_.cur().advance();
  h_.sent(h.p.arrived);
  resync_ = false;
  held_ = false;
  return Pass::Again;
}

Status Timeline::open() {
  if (o_.w != nullptr) return {};
  auto w = h_.connect();
  if (!w) return w.error();
  o_.w = *w;
  if (h_.restarted()) {
    for (const RawMedia& m : h_.buf().headersFor(h_.cur())) {
      if (auto st = o_.send(m, Duration::zero()); !st) return sendError(st.error());
      o_.note(m, Kind::Config);
    }
    resync_ = true;
  }
  return {};
}

Status Timeline::forward(const Cursor::Peek& h, SharedBytes body, MonoTime now) {
  if (auto st = o_.endSlate(o_.outputTime(h.p.msg.timestamp), resume_); !st) return st;
  RawMedia m = h.p.msg;
  m.body = std::move(body);
  const int track = messageTrack(m);
  const bool key = m.type == kTypeVideo && h.p.k == Kind::Key;
  if (m.type == kTypeVideo) {
    auto resumed = sendResumed(m, h.p.k);
    if (!resumed) return resumed.error();
    if (*resumed) {
      o_.wall = now;
      o_.lastVideo = o_.last;
      return {};
    }
  }
  if (key && reconfig_.erase(track) != 0 && o_.configs.count(track) != 0) {
    // After the splice's frames the decoder gets the stream's own
    // configuration back, and the key frame repeats it in-band.
    RawMedia cfg;
    cfg.type = kTypeVideo;
    cfg.body = o_.configs[track];
    if (auto st = o_.send(cfg, o_.outputTime(m.timestamp)); !st) return st;
    o_.inband[track] = true;
  }
  if (m.type == kTypeVideo && isCodedFrame(m.body.span())) {
    auto& gop = o_.interval[track];
    if (key) gop.clear();
    gop.emplace_back(m.body, m.timestamp);
  }
  RawMedia outMsg = m;
  if (m.type == kTypeAudio && h.p.k == Kind::Frame && o_.speed == 1) {
    auto gathered = gatherSplice(m);
    if (!gathered) return gathered.error();
    if (*gathered) {
      o_.wall = now;
      return {};
    }
  }
  if (m.type == kTypeAudio && h.p.k == Kind::Frame && o_.speed != 1) {
    auto stretched = stretchAudio(m);
    if (!stretched) return stretched.error();
    if (*stretched) {
      o_.wall = now;
      return {};
    }
  }
  if (key && o_.inband[track]) {
    outMsg.body = inband(m.body, o_.configs[track].span());
    o_.inband[track] = false;
  }
  // At another speed a frame is shown as much later than it is decoded as
  // its decoding times are spread, so the pictures keep their even pace.
  if (m.type == kTypeVideo && o_.speed != 1) {
    if (const Duration cts = compositionTime(outMsg.body.span()); cts != Duration::zero()) {
      const auto ms = std::chrono::round<std::chrono::milliseconds>(cts / o_.speed);
      if (auto scaled = withCompositionTime(outMsg.body, ms)) outMsg.body = std::move(*scaled);
    }
  }
  Duration ts = o_.outputTime(m.timestamp);
  if (m.type == kTypeAudio && h.p.k == Kind::Frame) {
    AudioOut& a = o_.audio[track];
    // After a stretch the track's frames follow each other, unless the
    // stream itself jumped.
    ts = a.followOn(ts);
    if (a.follow) a.follow = ts + a.format.duration;
    a.bytes += m.body.size() - std::min(m.body.size(), a.format.prefix.size());
    ++a.frames;
  }
  if (auto st = o_.send(outMsg, ts); !st) return st;
  if (!o_.clock) o_.clock.emplace(now, ts);
  o_.wall = now;
  o_.lastVideo = o_.last;
  o_.note(m, h.p.k);
  if (key && !o_.logged[track] && o_.configs.count(track) != 0) {
    o_.logged[track] = true;
    h_.describeTrack(track, o_.configs[track], m.body);
  }
  return {};
}

bool Timeline::startResume() {
  if (o_.keys.empty()) return false;
  std::map<int, Resume> started;
  for (const auto& [track, key] : o_.keys) {
    const auto& gop = o_.interval[track];
    const auto cfg = o_.configs.find(track);
    if (gop.empty() || classifyVideo(gop.front().first.span()) != Kind::Key || cfg == o_.configs.end()) return false;
    Resume r;
    r.base = gop.front().second;
    r.from = shownTimes(gop).back() - r.base + milliseconds(1);
    uint64_t bytes = 0;
    for (const auto& [body, ts] : gop) bytes += body.size();
    const Duration span = gop.back().second - r.base;
    const int bitRate =
        span > milliseconds(100) ? static_cast<int>(static_cast<double>(bytes) * 8 / inSeconds(span)) : 0;
    auto sp = h_.spliceVideo(track, r.base, bitRate, r.from);
    if (!sp) {
      logf("video splice: {}; the stream resumes at its next key frame", sp.error().message());
      return false;
    }
    r.splicer = std::move(*sp);
    auto c = single(cfg->second);
    if (!c || !r.splicer->push(*c, Duration::zero())) return false;
    for (const auto& [body, ts] : gop) {
      auto b = single(body);
      if (!b || !r.splicer->push(*b, ts - r.base)) return false;
    }
    started.emplace(track, std::move(r));
  }
  resume_ = std::move(started);
  // What follows doesn't continue what went out: the screen did.
  resync_ = true;
  return true;
}

void Timeline::feedResume() {
  for (auto& [track, r] : resume_) {
    if (r.closed) continue;
    for (const Cursor::Peek& p : h_.cur().ahead(r.fed, 512)) {
      r.fed = p.abs;
      if (p.p.msg.type != kTypeVideo || messageTrack(p.p.msg) != track) continue;
      if (p.p.k == Kind::Key) {
        r.splicer->close();
        r.closed = true;
        break;
      }
      auto body = h_.buf().body(p);
      if (!body) {
        logf("video splice: {}; the stream resumes at its next key frame", body.error().message());
        abandonResume();
        return;
      }
      if (p.p.k == Kind::Config) {
        if (!isSequenceStart(body->span())) continue;
        logf("video splice: the track's configuration changed; the stream resumes at its next key frame");
        abandonResume();
        return;
      }
      if (!isCodedFrame(body->span())) continue;
      auto b = single(*body);
      if (!b) continue;
      const Duration dts = p.p.msg.timestamp - r.base;
      if (auto st = r.splicer->push(*b, dts); !st) {
        logf("{}; the stream resumes at its next key frame", st.error().message());
        abandonResume();
        return;
      }
      const Duration pts = dts + compositionTime(b->span());
      if (pts >= r.from) r.shown.insert(std::upper_bound(r.shown.begin(), r.shown.end(), pts), pts);
    }
  }
}

bool Timeline::resumeReady(const Cursor::Peek& h, Duration late) {
  if (!h.found || h.p.msg.type != kTypeVideo || h.p.k != Kind::Frame) return true;
  const auto it = resume_.find(messageTrack(h.p.msg));
  if (it == resume_.end()) return true;
  Resume& r = it->second;
  for (auto& f : r.splicer->take()) r.made.push_back(std::move(f));
  if (r.next < r.shown.size() ? !r.made.empty() : r.closed) return true;
  if (const auto e = r.splicer->failure()) {
    logf("{}; the stream resumes at its next key frame", e->message());
  } else if (late >= kResumeLate) {
    logf("video splice: {} behind; the stream resumes at its next key frame", formatSeconds(late));
  } else {
    return false;
  }
  abandonResume();
  return false;
}

Result<bool> Timeline::sendResumed(const RawMedia& m, Kind k) {
  const int track = messageTrack(m);
  const auto it = resume_.find(track);
  if (it == resume_.end()) return false;
  if (k == Kind::Key) {
    resume_.erase(it);
    return false;
  }
  if (k == Kind::Config) {
    if (isSequenceStart(m.body.span())) abandonResume();
    return false;
  }
  if (!isCodedFrame(m.body.span())) return false;
  Resume& r = it->second;
  const size_t j = r.next++;
  // A frame decoded after the last one sent but shown before it: viewers
  // never see it, nothing stands in for it.
  if (j >= r.shown.size() || r.made.empty()) return true;
  const SharedBytes& like = o_.configs[track];
  const Duration ts = o_.outputTime(m.timestamp);
  if (r.config.empty()) {
    auto cfg = reframe(r.splicer->config(), like.span());
    if (!cfg) return Error::wrap("video splice", cfg.error());
    r.config = std::move(*cfg);
    RawMedia c;
    c.type = kTypeVideo;
    c.body = r.config;
    if (auto st = o_.send(c, ts); !st) return st.error();
    reconfig_.insert(track);
  }
  auto shown = withCompositionTime(r.made.front(), r.shown[j] - (m.timestamp - r.base));
  r.made.pop_front();
  if (!shown) return Error::wrap("video splice", shown.error());
  auto body = reframe(*shown, like.span());
  if (!body) return Error::wrap("video splice", body.error());
  RawMedia f = m;
  // Its key frame carries the parameter sets too, as the screen's clip does,
  // for players that read them only in-band.
  f.body = classifyVideo(body->span()) == Kind::Key ? inband(*body, r.config.span()) : std::move(*body);
  if (auto st = o_.send(f, ts); !st) return st.error();
  return true;
}

void Timeline::abandonResume() {
  resume_.clear();
  // The stream's own frames after it lean on frames that never went out.
  if (want_ == Jump::None) want_ = Jump::FirstKey;
}

Result<bool> Timeline::stretchAudio(const RawMedia& m) {
  AudioOut& a = o_.audio[messageTrack(m)];
  const size_t prefix = a.format.prefix.size();
  if (!a.silent || a.config.size() <= prefix || m.body.size() <= prefix) return false;
  if (!a.stretch) {
    auto s = h_.stretchAudio(a.config.span().subspan(prefix), a.bitRate(), o_.speed);
    if (!s) {
      logf("audio stretch: {}; the audio goes out as it came", s.error().message());
      return false;
    }
    a.stretch = std::move(*s);
    // Right after the track's last frame, unless the stream jumped since.
    a.next = a.followOn(o_.outputTime(m.timestamp));
    a.sentStretched.clear();
    a.taken.clear();
    a.stretchedFrames = 0;
  }
  const auto raw = m.body.span().subspan(prefix);
  if (auto st = a.stretch->push(raw); !st) return Error::wrap("audio stretch", st.error());
  a.taken.emplace_back(raw.begin(), raw.end());
  if (a.taken.size() > 2) a.taken.pop_front();
  if (auto st = sendStretched(false); !st) return st.error();
  return true;
}

Status Timeline::sendAudio(AudioOut& a, std::span<const uint8_t> raw) {
  // Prefix and frame written once into the body that goes out.
  const size_t prefix = a.format.prefix.size();
  auto data = std::make_shared_for_overwrite<uint8_t[]>(prefix + raw.size());
  std::copy(a.format.prefix.begin(), a.format.prefix.end(), data.get());
  std::copy(raw.begin(), raw.end(), data.get() + prefix);
  RawMedia m;
  m.type = kTypeAudio;
  m.body = SharedBytes(std::move(data), prefix + raw.size());
  if (auto st = o_.send(m, a.next); !st) return st;
  a.next += a.format.duration;
  a.follow = a.next;
  return {};
}

Status Timeline::sendStretched(bool finishing, bool splice) {
  for (auto& [track, a] : o_.audio) {
    if (!a.stretch) continue;
    std::vector<std::vector<uint8_t>> frames;
    int64_t owed = 0;
    if (finishing) {
      auto rest = a.stretch->finish();
      owed = a.stretch->samplesOwed();
      a.stretch.reset();
      if (!rest) return Error::wrap("audio stretch", rest.error());
      frames = std::move(*rest);
    } else {
      frames = a.stretch->take();
    }
    a.stretchedFrames += static_cast<int64_t>(frames.size());
    for (auto& f : frames) {
      a.held.push_back(std::move(f));
      if (a.held.size() <= 2) continue;
      if (auto st = sendAudio(a, a.held.front()); !st) return st;
      a.sentStretched.push_back(std::move(a.held.front()));
      a.held.pop_front();
      if (a.sentStretched.size() > 2) a.sentStretched.pop_front();
    }
    if (!finishing) continue;
    if (splice && a.held.size() == 2 && a.sentStretched.size() == 2 && a.taken.size() == 2) {
      const SpliceFade f = spliceFade(owed, a.stretchedFrames);
      a.fade = f.fade;
      if (f.dropLast) {
        a.held.pop_back();
      } else {
        if (auto st = sendAudio(a, a.held.front()); !st) return st;
        a.sentStretched.push_back(std::move(a.held.front()));
        a.sentStretched.pop_front();
        a.held.pop_front();
      }
      a.splicing.emplace(a.taken.begin(), a.taken.end());
      continue;
    }
    for (const auto& f : a.held) {
      if (auto st = sendAudio(a, f); !st) return st;
    }
    a.held.clear();
  }
  return {};
}

Result<bool> Timeline::gatherSplice(const RawMedia& m) {
  AudioOut& a = o_.audio[messageTrack(m)];
  const size_t prefix = a.format.prefix.size();
  if (!a.splicing || a.held.empty() || m.body.size() <= prefix) return false;
  const auto raw = m.body.span().subspan(prefix);
  a.splicing->emplace_back(raw.begin(), raw.end());
  if (a.splicing->size() < 4) return true;
  std::vector<std::vector<uint8_t>> own = std::move(*a.splicing);
  a.splicing.reset();
  const std::vector<std::vector<uint8_t>> stretched{a.sentStretched[0], a.sentStretched[1], a.held.front()};
  auto joined = h_.spliceAudio(a.config.span().subspan(prefix), a.bitRate(), stretched, own, a.fade);
  if (!joined) {
    // The splice is a nicety: without it the stream's own audio follows on.
    logf("audio splice: {}", joined.error().message());
    joined = std::vector<std::vector<uint8_t>>{a.held.front(), own[2]};
  }
  a.held.clear();
  for (const auto& f : *joined) {
    if (auto st = sendAudio(a, f); !st) return st.error();
  }
  if (auto st = sendAudio(a, own[3]); !st) return st.error();
  return true;
}

Status Timeline::dropSplices() {
  for (auto& [track, a] : o_.audio) {
    if (!a.stretch) {
      for (const auto& f : a.held) {
        if (auto st = sendAudio(a, f); !st) return st;
      }
      a.held.clear();
    }
    if (!a.splicing) continue;
    for (size_t i = 2; i < a.splicing->size(); ++i) {
      if (auto st = sendAudio(a, (*a.splicing)[i]); !st) return st;
    }
    a.splicing.reset();
  }
  return {};
}

bool Timeline::stretching() const {
  return std::any_of(o_.audio.begin(), o_.audio.end(), [](const auto& t) { return t.second.stretch != nullptr; });
}

Result<std::optional<Duration>> Timeline::untilDue(const Cursor::Peek& h, MonoTime now) {
  if (!h.found && h.closed) return finish();
  Duration sleepFor = std::chrono::hours(1);
  if (h.found && want_ == Jump::None) sleepFor = std::chrono::duration_cast<Duration>(dueAt(h) - now);
  if (resumeWait_ || std::any_of(resume_.begin(), resume_.end(), [](const auto& r) { return !r.second.closed; })) {
    sleepFor = std::min<Duration>(sleepFor, kStretchPoll);
  }
  if (h_.yields()) sleepFor = std::min<Duration>(sleepFor, kYieldPoll);
  if (stretching()) {
    if (auto st = sendStretched(false); !st) return sendError(st.error());
    sleepFor = std::min<Duration>(sleepFor, kStretchPoll);
  }
  if (h_.freezing() && o_.w != nullptr) {
    sleepFor = std::min<Duration>(sleepFor, kFreezeEvery);
    if (now - o_.wall >= kFreezeEvery) {
      // What the stretchers and splices still hold goes before the
      // screen's silence.
      if (stretching()) {
        if (auto st = sendStretched(true); !st) return sendError(st.error());
      }
      if (auto st = dropSplices(); !st) return sendError(st.error());
      if (auto st = o_.freeze(now); !st) return sendError(st.error());
    }
  }
  if (auto st = flush(); !st) return st.error();
  return std::optional<Duration>{sleepFor};
}

Status Timeline::flush() {
  if (o_.w == nullptr) return {};
  if (auto st = o_.w->flush(); !st) return sendError(st.error());
  return {};
}

Result<std::optional<Duration>> Timeline::finish() {
  if (stretching()) {
    if (auto st = sendStretched(true); !st) return sendError(st.error());
  }
  if (auto st = dropSplices(); !st) return sendError(st.error());
  if (auto st = flush(); !st) return st.error();
  return std::optional<Duration>{};
}

}  // namespace lagwell::relay
