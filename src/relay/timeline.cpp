#include "relay/timeline.h"

#include <algorithm>

#include "base/log.h"
#include "relay/timings.h"

namespace lagwell::relay {
namespace {

using std::chrono::milliseconds;

constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;
constexpr uint32_t kPublishStream = 0x1000000;
constexpr Duration kResyncGap = milliseconds(20);
// No catch up pressed: no packet arrives this late.
constexpr MonoTime kNoCut = MonoTime::max();

// Where the cursor must land before anything more goes out.
enum class jump { none, firstKey, newestKey };

Error sendError(const Error& e) { return Error::wrap("send", e); }

}  // namespace

Status out::send(const RawMedia& m, Duration ts) {
  RawMedia c = m;
  c.MessageStreamID = kPublishStream;
  c.ChunkStreamID = m.Type == kVideo ? 6 : 4;
  const int track = messageTrack(m);
  if (m.Type == kVideo && isVideoMetadata(m.Body.span()) && ts - milliseconds(1) >= last) ts -= milliseconds(1);
  if (ts < Duration::zero()) ts = Duration::zero();
  if (split) {
    auto converted = m.Type == kAudio ? singleAudio(m.Body) : single(m.Body);
    if (!converted) return {};  // a message that carries several tracks is left out
    c.Body = std::move(*converted);
  }
  c.Timestamp = ts;
  if (auto st = w->Write(c); !st) return st;
  last = std::max(last, ts);
  if (m.Type == kAudio) {
    audioOut& a = audio[track];
    a.last = std::max(a.last, ts);
  }
  sentAny = true;
  return {};
}

void out::note(const RawMedia& m, kind k) {
  const int track = messageTrack(m);
  if (m.Type == kVideo) {
    if (k == kindKey) keys[track] = m.Body;
    if (k == kindConfig && isSequenceStart(m.Body.span())) configs[track] = m.Body;
  } else if (m.Type == kAudio && k == kindConfig) {
    const ParsedAAC p = parseAAC(m.Body.span());
    audioOut& a = audio[track];
    a.format = p.a;
    a.silent = p.found;
  }
}

Status out::freeze(MonoTime now) {
  const Duration ts = last + std::chrono::duration_cast<Duration>(now - wall);
  // Silence, frame by frame, the earliest due track first.
  for (;;) {
    audioOut* pick = nullptr;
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
    m.Type = kAudio;
    m.Body = pick->format.silence();
    if (auto st = send(m, pickAt); !st) return st;
    pick->last = std::max(pick->last, pickAt);  // a silent frame always moves its track on
  }
  if (startSlate(ts)) {
    // The clip of every track, frame by frame, the earliest due first.
    for (;;) {
      slateLoop* pick = nullptr;
      for (auto& [track, l] : *slate) {
        if (l.next <= ts && (pick == nullptr || l.next < pick->next)) {
          pick = &l;
        }
      }
      if (pick == nullptr) break;
      RawMedia m;
      m.Type = kVideo;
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
      m.Type = kVideo;
      m.Body = body;
      if (auto st = send(m, ts); !st) return st;
    }
    lastVideo = ts;
  }
  last = std::max(last, ts);
  wall = now;
  return {};
}

bool out::startSlate(Duration ts) {
  if (slate) return true;
  if (!clip || keys.empty()) return false;
  std::map<int, slateLoop> loops;
  for (const auto& [track, key] : keys) {
    auto c = clip(track);
    // One track without a clip: every track freezes, so they stay alike.
    if (!c || c->Frames.empty() || c->Frame <= Duration::zero()) return false;
    loops[track] = slateLoop{std::move(c), 0, false, ts};
  }
  slate = std::move(loops);
  return true;
}

Status out::endSlate(Duration ts) {
  if (!slate) return {};
  slate.reset();
  inband.clear();
  // The decoder gets the stream's own configuration back after the clip's,
  // and the next key frame repeats it in-band.
  for (const auto& [track, cfg] : configs) {
    inband[track] = true;
    RawMedia m;
    m.Type = kVideo;
    m.Body = cfg;
    if (auto st = send(m, ts); !st) return st;
  }
  return {};
}

Status timeline::run() {
  timelineHost& s = h_;
  out o;
  o.split = s.split();
  o.clip = [&s](int track) { return s.clip(track); };
  Plan p = s.plan();
  uint64_t seq = p.seq;
  Duration delay = p.delay;
  jump want = s.restarted() ? jump::firstKey : jump::none;
  // When catch up was pressed: packets from there on go out live.
  MonoTime cut = kNoCut;
  if (want != jump::none && p.cmd == Command::CatchUp) cut = p.cut.value_or(kNoCut);
  bool resync = false;
  uint64_t gen = s.cur().generation();
  // What is due goes out in one go: sent before the timeline waits.
  auto flushed = [&]() -> Status {
    if (o.w == nullptr) return {};
    if (auto st = o.w->Flush(); !st) return sendError(st.error());
    return {};
  };

  for (;;) {
    p = s.plan();
    if (p.seq != seq) {
      switch (p.cmd) {
        case Command::Build:
          delay = p.delay;
          if (o.sentAny) {
            s.setFreezing(true);
            want = jump::firstKey;
          }
          break;
        case Command::SkipToLive:
          s.setFreezing(false);
          // Live already and nothing held back: there is nothing to skip,
          // and a jump to the newest key frame would only drop packets.
          if (delay != Duration::zero() || want != jump::none) want = jump::newestKey;
          delay = Duration::zero();
          cut = kNoCut;
          break;
        case Command::CatchUp:
          cut = p.cut.value_or(kNoCut);
          break;
        case Command::None:
          break;
      }
    }
    seq = p.seq;
    if (auto end = s.ending()) return *end;

    auto h = s.cur().head();
    uint64_t headGen = s.cur().generation();
    if (headGen != gen) resync = true;
    gen = headGen;

    if (h.found && h.p.arrived >= cut) {
      want = jump::newestKey;
      delay = Duration::zero();
      cut = kNoCut;
    }
    if (h.found && want != jump::none) {
      const bool drop = s.restarted() && !o.sentAny;
      if (s.cur().skipTo(want == jump::newestKey, std::nullopt, drop)) {
        h = s.cur().head();
        gen = headGen = s.cur().generation();
        want = jump::none;
        resync = true;
      } else {
        if (h.closed) return flushed();
        want = jump::firstKey;
        h.found = false;  // wait for a key frame
        s.cur().wantNext();
      }
    }

    // A dumped stretch: viewers get the delay screen where it would have
    // played, then the stream again from the first key frame after it.
    // Codec headers passed over still go out: what follows needs them.
    if (h.found && want == jump::none && h.p.k != kindConfig) {
      if (const DumpSpan* d = dumpedAt(p.dumps, h.p.arrived)) {
        if (o.sentAny) s.setFreezing(true);
        if (s.cur().skipPast(d->to)) {
          resync = true;
          continue;
        }
        if (h.closed) return flushed();
        h.found = false;  // wait for the key frame after the stretch
        s.cur().wantNext();
      }
    }

    const MonoTime now = s.now();
    if (h.found && want == jump::none && now >= h.p.arrived + delay) {
      if (o.w == nullptr) {
        auto w = s.connect();
        if (!w) return w.error();
        o.w = *w;
        if (s.restarted()) {
          for (const RawMedia& m : s.buf().headersFor(s.cur())) {
            if (auto st = o.send(m, Duration::zero()); !st) return sendError(st.error());
            o.note(m, kindConfig);
          }
          resync = true;
        }
      }
      if (resync && o.sentAny) o.offset = o.last - h.p.msg.Timestamp + kResyncGap;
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
      if (m.Type == kVideo && h.p.k == kindKey && o.inband[track]) {
        outMsg.Body = inband(m.Body, o.configs[track].span());
        o.inband[track] = false;
      }
      if (auto st = o.send(outMsg, o.offset + m.Timestamp); !st) return sendError(st.error());
      o.wall = now;
      o.lastVideo = o.last;
      o.note(m, h.p.k);
      if (m.Type == kVideo && h.p.k == kindKey && !o.logged[track] && o.configs.count(track) != 0) {
        o.logged[track] = true;
        s.describeTrack(track, o.configs[track], m.Body);
      }
      s.cur().advance();
      s.sent(h.p.arrived);
      resync = false;
      continue;
    }

    if (!h.found && h.closed) return flushed();
    Duration sleepFor = std::chrono::hours(1);
    if (h.found && want == jump::none) sleepFor = std::chrono::duration_cast<Duration>(h.p.arrived + delay - now);
    if (s.yields()) sleepFor = std::min<Duration>(sleepFor, milliseconds(250));
    if (s.freezing() && o.w != nullptr) {
      sleepFor = std::min<Duration>(sleepFor, milliseconds(100));
      if (now - o.wall >= milliseconds(100)) {
        if (auto st = o.freeze(now); !st) return sendError(st.error());
      }
    }
    if (auto st = flushed(); !st) return st;
    s.sleep(sleepFor);
  }
}

}  // namespace lagwell::relay
