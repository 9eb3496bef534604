#include "relay/timeline.h"

#include <algorithm>

#include "base/log.h"
#include "relay/timings.h"

namespace lagwell::relay {
namespace {

using std::chrono::milliseconds;

using rtmp::kTypeAudio;
using rtmp::kTypeVideo;
constexpr Duration kResyncGap = milliseconds(20);
Error sendError(const Error& e) { return Error::wrap("send", e); }

}  // namespace

Status OutputState::send(const RawMedia& m, Duration ts) {
  RawMedia c = m;
  c.MessageStreamID = rtmp::kPublishMessageStreamID;
  c.ChunkStreamID = m.Type == kTypeVideo ? 6 : 4;
  const int track = messageTrack(m);
  if (m.Type == kTypeVideo && isVideoMetadata(m.Body.span()) && ts - milliseconds(1) >= last) ts -= milliseconds(1);
  if (ts < Duration::zero()) ts = Duration::zero();
  if (split) {
    auto converted = m.Type == kTypeAudio ? singleAudio(m.Body) : single(m.Body);
    if (!converted) return {};  // a message that carries several tracks is left out
    c.Body = std::move(*converted);
  }
  c.Timestamp = ts;
  if (auto st = w->write(c); !st) return st;
  last = std::max(last, ts);
  if (m.Type == kTypeVideo) lastShown = std::max(lastShown, ts + compositionTime(c.Body.span()));
  if (m.Type == kTypeAudio) {
    AudioOut& a = audio[track];
    a.last = std::max(a.last, ts);
  }
  sentAny = true;
  return {};
}

void OutputState::note(const RawMedia& m, Kind k) {
  const int track = messageTrack(m);
  if (m.Type == kTypeVideo) {
    if (k == Kind::Key) keys[track] = m.Body;
    if (k == Kind::Config && isSequenceStart(m.Body.span())) configs[track] = m.Body;
  } else if (m.Type == kTypeAudio && k == Kind::Config) {
    const ParsedAAC p = parseAAC(m.Body.span());
    AudioOut& a = audio[track];
    a.format = p.a;
    a.silent = p.found;
  }
}

Status OutputState::freeze(MonoTime now) {
  const Duration ts = last + std::chrono::duration_cast<Duration>(now - wall);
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
    m.Type = kTypeAudio;
    m.Body = pick->format.silence();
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
      m.Type = kTypeVideo;
      if (!pick->cfgSent) {
        m.Body = pick->clip->Config;
        if (auto st = send(m, pick->next); !st) return st;
        pick->cfgSent = true;
      }
      m.Body = pick->clip->Frames[pick->i % pick->clip->Frames.size()];
      if (auto st = send(m, pick->next); !st) return st;
      ++pick->i;
      pick->next += pick->clip->Frame;
    }
  } else if (!keys.empty() && ts - lastVideo >= milliseconds(500)) {
    // No clip: the last picture, repeated every 500 ms.
    for (const auto& [track, body] : keys) {
      RawMedia m;
      m.Type = kTypeVideo;
      m.Body = body;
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
    if (!c || c->Frames.empty() || c->Frame <= Duration::zero()) return false;
    loops[track] = SlateLoop{std::move(c), 0, false, ts};
  }
  slate = std::move(loops);
  return true;
}

Status OutputState::endSlate(Duration ts) {
  if (!slate) return {};
  slate.reset();
  inband.clear();
  // The decoder gets the stream's own configuration back after the clip's,
  // and the next key frame repeats it in-band.
  for (const auto& [track, cfg] : configs) {
    inband[track] = true;
    RawMedia m;
    m.Type = kTypeVideo;
    m.Body = cfg;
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

Result<std::optional<Duration>> Timeline::due() {
  TimelineHost& s = h_;
  OutputState& o = o_;
  // What is due goes out in one go: sent before the timeline waits.
  auto flushed = [&]() -> Status {
    if (o.w == nullptr) return {};
    if (auto st = o.w->flush(); !st) return sendError(st.error());
    return {};
  };
  auto ended = [&](Status st) -> Result<std::optional<Duration>> {
    if (!st) return st.error();
    return std::optional<Duration>{};
  };

  for (;;) {
    const Plan p = s.plan();
    if (p.seq != seq_) {
      switch (p.cmd) {
        case Command::Build:
          delay_ = p.delay;
          if (o.sentAny) {
            s.setFreezing(true);
            want_ = Jump::FirstKey;
          }
          break;
        case Command::SkipToLive:
          s.setFreezing(false);
          // Live already and nothing held back: there is nothing to skip,
          // and a jump to the newest key frame would only drop packets.
          if (delay_ != Duration::zero() || want_ != Jump::None) want_ = Jump::NewestKey;
          delay_ = Duration::zero();
          cut_ = kNoCut;
          break;
        case Command::CatchUp:
          cut_ = p.cut.value_or(kNoCut);
          break;
        case Command::None:
          break;
      }
    }
    seq_ = p.seq;
    if (auto st = s.going(); !st) return st.error();
    auto h = s.cur().head();
    uint64_t headGen = s.cur().generation();
    if (headGen != gen_) resync_ = true;
    gen_ = headGen;

    if (h.found && h.p.arrived >= cut_) {
      want_ = Jump::NewestKey;
      delay_ = Duration::zero();
      cut_ = kNoCut;
    }
    if (h.found && want_ != Jump::None) {
      const bool drop = s.restarted() && !o.sentAny;
      if (s.cur().skipTo(want_ == Jump::NewestKey, std::nullopt, drop)) {
        h = s.cur().head();
        gen_ = headGen = s.cur().generation();
        want_ = Jump::None;
        resync_ = true;
      } else {
        if (h.closed) return ended(flushed());
        want_ = Jump::FirstKey;
        h.found = false;  // wait for a key frame
        s.cur().wantNext();
      }
    }

    // A dumped stretch: viewers get the delay screen where it would have
    // played, then the stream again from the first key frame after it.
    // Codec headers passed over still go out: what follows needs them.
    if (h.found && want_ == Jump::None && h.p.k != Kind::Config) {
      if (const DumpSpan* d = dumpedAt(p.dumps, h.p.arrived)) {
        if (o.sentAny) s.setFreezing(true);
        if (s.cur().skipPast(d->to)) {
          resync_ = true;
          continue;
        }
        if (h.closed) return ended(flushed());
        h.found = false;  // wait for the key frame after the stretch
        s.cur().wantNext();
      }
    }

    const MonoTime now = s.now();
    if (h.found && want_ == Jump::None && now >= h.p.arrived + delay_) {
      if (o.w == nullptr) {
        auto w = s.connect();
        if (!w) return w.error();
        o.w = *w;
        if (s.restarted()) {
          for (const RawMedia& m : s.buf().headersFor(s.cur())) {
            if (auto st = o.send(m, Duration::zero()); !st) return sendError(st.error());
            o.note(m, Kind::Config);
          }
          resync_ = true;
        }
      }
      // Decoding times go on after the last one sent, and so do presentation
      // times: with B-frames the last frame shown can lie past the last
      // decoded, and a key frame is never shown before its decoding time.
      if (resync_ && o.sentAny) o.offset = std::max(o.last, o.lastShown) - h.p.msg.Timestamp + kResyncGap;
      s.setFreezing(false);
      auto body = s.buf().body(h);
      if (!body) {
        if (s.cur().generation() != headGen) continue;
        return body.error();
      }
      if (auto st = o.endSlate(o.offset + h.p.msg.Timestamp); !st) return sendError(st.error());
      RawMedia m = h.p.msg;
      m.Body = *body;
      const int track = messageTrack(m);
      RawMedia outMsg = m;
      if (m.Type == kTypeVideo && h.p.k == Kind::Key && o.inband[track]) {
        outMsg.Body = inband(m.Body, o.configs[track].span());
        o.inband[track] = false;
      }
      if (auto st = o.send(outMsg, o.offset + m.Timestamp); !st) return sendError(st.error());
      o.wall = now;
      o.lastVideo = o.last;
      o.note(m, h.p.k);
      if (m.Type == kTypeVideo && h.p.k == Kind::Key && !o.logged[track] && o.configs.count(track) != 0) {
        o.logged[track] = true;
        s.describeTrack(track, o.configs[track], m.Body);
      }
      s.cur().advance();
      s.sent(h.p.arrived);
      resync_ = false;
      continue;
    }

    if (!h.found && h.closed) return ended(flushed());
    Duration sleepFor = std::chrono::hours(1);
    if (h.found && want_ == Jump::None) sleepFor = std::chrono::duration_cast<Duration>(h.p.arrived + delay_ - now);
    if (s.yields()) sleepFor = std::min<Duration>(sleepFor, kYieldPoll);
    if (s.freezing() && o.w != nullptr) {
      sleepFor = std::min<Duration>(sleepFor, kFreezeEvery);
      if (now - o.wall >= kFreezeEvery) {
        if (auto st = o.freeze(now); !st) return sendError(st.error());
      }
    }
    if (auto st = flushed(); !st) return st.error();
    return std::optional<Duration>{sleepFor};
  }
}

}  // namespace lagwell::relay
