/*
 * Reads one publisher's messages, hands the media to the buffer and learns the picture layout on
 * the way. Each media message goes from ingest to take, which classifies it, lets noteVideo learn
 * from it and then gives it to the buffer. Sizes gather until coded video has run for
 * kLayoutAfter; decide then picks the horizontal and vertical tracks once, and later
 * configurations update sizes but can only fill in a missing vertical. Layout and key frame state
 * is shared under layoutMu_, so the getters can be called while ingest runs. A test session keeps
 * configurations only, which is enough for tracks to list them.
 */
#include "relay/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "media/codec_config.h"
#include "media/flv.h"
#include "media/layout.h"
#include "platform/folders.h"
#include "relay/timings.h"

namespace lagwell::relay {
namespace {

std::string adviceFor(Duration every) {
  return fmt::format(
      "OBS sends a key frame every {:.1f} s: set Keyframe Interval to 2 s in OBS (Settings > Output > Advanced)",
      std::chrono::duration<double>(every).count());
}

// A code not listed here is shown as it came.
std::string shownCodec(const std::string& c) {
  if (c == "av01") return "AV1";
  if (c == "avc1" || c == "legacy id 7") return "H.264";
  if (c == "hvc1") return "HEVC";
  return c;
}

std::string describeTracks(const std::vector<TrackInfo>& tracks) {
  std::string out;
  for (const auto& t : tracks) {
    if (!out.empty()) out += ", ";
    out += fmt::format("track {} {} {}x{}", t.track, t.codec, t.width, t.height);
  }
  return out;
}

}  // namespace

// A width or height of 0 means not known yet and is left out rather than reported as a size.
json::Json toJson(const TrackInfo& t) {
  json::Json j{{"track", t.track}, {"codec", t.codec}};
  if (t.width != 0) j["width"] = t.width;
  if (t.height != 0) j["height"] = t.height;
  return j;
}

json::Json toJson(const InputStatus& s) {
  json::Json j{{"name", s.name}, {"in_mbps", s.inMbps}};
  if (s.enhanced) j["enhanced"] = true;
  if (s.test) j["test"] = true;
  j["live_s"] = s.liveS;
  j["since_ms"] = s.sinceMs;
  j["tracks"] = json::Json::array();
  for (const auto& t : s.tracks) j["tracks"].push_back(toJson(t));
  if (s.keyFrameS > 0) j["key_frame_s"] = s.keyFrameS;
  if (!s.advice.empty()) j["advice"] = s.advice;
  return j;
}

Session::Session(std::string name, std::shared_ptr<Buffer> buf, bool test, LayoutFn onLayout, SlateMaker* slates)
    : name(std::move(name)),
      buf(std::move(buf)),
      started(WallClock::now()),
      startedAt(MonoClock::now()),
      test(test),
      onLayout_(std::move(onLayout)),
      slates_(test ? nullptr : slates) {}

Session::~Session() {
  // The layout is told in full; clips still in the making are given up.
  layoutTasks_.stop(std::nullopt);
  clipTasks_.stop(std::nullopt);
}

// Runs until a read fails and returns that error; there is no other way out of the loop.
Error Session::ingest(rtmp::MessageReadWriter& rw, const std::function<void(MonoTime)>& onMedia) {
  // Destinations hear of new packets once per read from OBS, not once per
  // packet: what arrived together goes out in one write.
  buf->hold(true);
  rw.chunkReader().beforeRead([this] { buf->pokeHeld(); });
  rw.chunkReader().awaitWholeMessages(true);
  // Undoes the three settings above on every way out. The hook captures this, so it must not stay
  // behind in a reader that may outlive the session.
  struct Release {
    rtmp::MessageReadWriter& rw;
    Buffer& b;
    ~Release() {
      rw.chunkReader().beforeRead(nullptr);
      rw.chunkReader().awaitWholeMessages(false);
      b.hold(false);
    }
  } released{rw, *buf};
  MonoTime windowStart{};
  int64_t windowBytes = 0;
  for (;;) {
    auto m = rw.read();
    if (!m) return m.error();
    auto* media = std::get_if<RawMedia>(&*m);
    // Other messages don't reach onMedia, so they don't count as a sign that media still flows.
    if (media == nullptr) continue;
    const MonoTime arrived = MonoClock::now();
    if (onMedia) onMedia(arrived);
    // Taken before the move below, which gives the body away.
    const int64_t n = static_cast<int64_t>(media->body.size());
    take(std::move(*media), arrived);
    windowBytes += n;
    // The first packet only opens the window: its bytes came before the span being measured, and
    // counting them would overstate the rate.
    if (windowStart == MonoTime{}) {
      windowStart = arrived;
      windowBytes = 0;
    } else if (const auto span = arrived - windowStart; span >= kRateWindow) {
      // Bytes to kilobits per second: 1,500,000 bytes over 2 s give 6000. It is worked out only
      // when a packet arrives, so the last figure stands while OBS is silent.
      inKbps = static_cast<double>(windowBytes) * 8 / std::chrono::duration<double>(span).count() / 1000;
      windowStart = arrived;
      windowBytes = 0;
    }
  }
}

// The push comes last because it moves the message away; sampling and noteVideo need the body
// first.
void Session::take(RawMedia m, MonoTime arrived) {
  ++inPackets;
  Kind k = classify(m);
  const uint8_t track = messageTrack(m);
  // A configuration that doesn't parse still goes out as it came, as a
  // frame: only the last good one is kept and sent again.
  const bool bad = k == Kind::Config && !keepable(m, track);
  if (bad) k = Kind::Frame;
  if (slates_ != nullptr && m.type == rtmp::kTypeVideo && !bad) sample(m.body, m.timestamp);
  if (m.type == rtmp::kTypeVideo) {
    if (k == Kind::Config)
      logf("{}: video track {} config, codec {}", name, track, escapeForLog(videoCodec(m.body.span())));
    // A configuration that failed the check arrives here as a plain frame, so its size is never
    // recorded.
    noteVideo(m, k);
  } else if (m.type == rtmp::kTypeAudio && k == Kind::Config) {
    logf("{}: audio track {} config, codec {}", name, track, escapeForLog(audioCodec(m.body.span())));
  }
  if (!test) {
    buf->push(std::move(m), arrived, k, 0);
  } else if (k == Kind::Config) {
    buf->keepOnly(m, track);
  }
}

// Checks on every call but logs only the first failure for each message type and track, so a
// repeated bad configuration can't fill the log.
bool Session::keepable(const RawMedia& m, uint8_t track) {
  const auto st = checkConfig(m.type, m.body.span());
  if (st) return true;
  if (badConfigSaid_.emplace(m.type, track).second) {
    logf(
        "{}: {} track {} sent a configuration that doesn't parse ({}); it goes out as it came, and reconnects "
        "keep the last good one",
        name, m.type == rtmp::kTypeVideo ? "video" : "audio", track, escapeForLog(st.error().message()));
  }
  return false;
}

void Session::noteVideo(const RawMedia& m, Kind k) {
  const Body b = m.body.span();
  if (k == Kind::Config && isSequenceStart(b)) {
    const int track = messageTrack(m);
    auto sz = configSize(b);
    if (!sz) {
      logf("{}: track {} size not read: {}", name, track, sz.error().message());
      return;
    }
    MutexLock lock(layoutMu_);
    const auto prev = sizes_.find(track);
    const bool changed = prev == sizes_.end() || prev->second.w != sz->width || prev->second.h != sz->height;
    sizes_[track] = PictureSize{sz->width, sz->height};
    // Before the decision a size is only recorded; decide weighs them all together.
    if (!decided_) return;
    // No portrait track was known at the decision, so the first one to appear now is taken.
    if (vertical_ < 0) {
      int best = -1;
      int64_t bestArea = -1;
      for (const auto& [t, s] : sizes_) {
        const int64_t area = int64_t{s.w} * s.h;
        if (s.w < s.h && area > bestArea) {
          best = t;
          bestArea = area;
        }
      }
      if (best >= 0) {
        vertical_ = best;
        logf("{}: track {} ({}x{}) came late, it is the vertical video", name, track, sz->width, sz->height);
        return;
      }
    }
    if (changed)
      logf("{}: track {} is now {}x{}; routes keep the track they picked at the start", name, track, sz->width,
           sz->height);
    return;
  }
  if (k == Kind::Key) noteKey(messageTrack(m), m.timestamp);
  if (k != Kind::Config && isCodedFrame(b)) {
    bool now = false;
    {
      // Measured in stream timestamps from the first coded frame of any track, not by the clock.
      MutexLock lock(layoutMu_);
      if (!sawCoded_) {
        sawCoded_ = true;
        firstCoded_ = m.timestamp;
      } else if (!decided_ && m.timestamp - firstCoded_ >= kLayoutAfter) {
        now = true;
      }
    }
    // decide takes layoutMu_ itself, so it is called after the block above has released it.
    if (now) decide();
  }
}

void Session::noteKey(int track, Duration ts) {
  std::string advise;
  {
    MutexLock lock(layoutMu_);
    // A track's first key frame only sets the starting point; an interval needs two.
    auto [last, first] = lastKey_.try_emplace(track, ts);
    if (first) return;
    const Duration every = ts - last->second;
    last->second = ts;
    // A repeated or backward timestamp gives no interval, but the next one is measured from it.
    if (every <= Duration::zero()) return;
    keyEvery_[track] = every;
    if (every > kKeyFrameAdvice && !keyAdvised_) {
      keyAdvised_ = true;
      advise = adviceFor(every);
    }
  }
  if (!advise.empty()) logf("{}: {}", name, advise);
}

// The longest of the tracks' latest intervals, or zero until some track has sent two key frames.
Duration Session::keyFrameInterval() {
  MutexLock lock(layoutMu_);
  Duration most{};
  for (const auto& [track, every] : keyEvery_) most = std::max(most, every);
  return most;
}

// Follows the latest intervals, so the advice goes away once key frames come often enough, unlike
// the log line, which is written once per session.
std::string Session::advice() {
  const Duration every = keyFrameInterval();
  return every > kKeyFrameAdvice ? adviceFor(every) : "";
}

void Session::decide() {
  {
    MutexLock lock(layoutMu_);
    if (decided_) return;
    // Largest area wins on each side, and a square counts as horizontal. With 1920x1080 on track
    // 0, 1080x1920 on track 1 and 720x1280 on track 2, horizontal is 0 and vertical is 1
    // (2,073,600 pixels against 921,600).
    int64_t hArea = -1, vArea = -1;
    for (const auto& [t, s] : sizes_) {
      const int64_t area = int64_t{s.w} * s.h;
      if (s.w >= s.h && area > hArea) {
        horizontal_ = static_cast<uint8_t>(t);
        hArea = area;
      }
      if (s.w < s.h && area > vArea) {
        vertical_ = t;
        vArea = area;
      }
    }
    decided_ = true;
  }
  const auto ts = tracks();
  const auto v = verticalTrack();
  logf("{}: layout {}; vertical: {}", name, describeTracks(ts), v ? fmt::format("track {}", *v) : "none");
  if (!ts.empty() && onLayout_) {
    // The task holds its own copies of the callback and the list, so it needs nothing from the
    // session.
    if (!layoutTasks_.start("layout", [fn = onLayout_, ts](const Context&) { fn(ts); })) {
      logf("{}: no thread to save the layout", name);
    }
  }
}

bool Session::decided() {
  MutexLock lock(layoutMu_);
  return decided_;
}

uint8_t Session::horizontalTrack() {
  MutexLock lock(layoutMu_);
  return horizontal_;
}

std::optional<int> Session::verticalTrack() {
  MutexLock lock(layoutMu_);
  if (vertical_ < 0) return std::nullopt;
  return vertical_;
}

// Built from the headers the buffer keeps, so a track appears once its configuration is stored,
// with size 0x0 if neither source below knows it. The two locks are taken one after the other,
// never nested.
std::vector<TrackInfo> Session::tracks() {
  std::vector<TrackInfo> out;
  for (const CodecHeader& h : buf->headers()) {
    if (h.msg.type != rtmp::kTypeVideo || !isSequenceStart(h.msg.body.span())) continue;
    out.push_back(TrackInfo{h.key[1], shownCodec(videoCodec(h.msg.body.span())), 0, 0});
  }
  {
    MutexLock lock(layoutMu_);
    for (auto& t : out) {
      if (const auto it = sizes_.find(t.track); it != sizes_.end()) {
        t.width = it->second.w;
        t.height = it->second.h;
      }
    }
  }
  {
    // A size the stream's own configuration did not tell comes from the
    // probe of the track's delay-screen clip.
    MutexLock lock(clipsMu_);
    for (auto& t : out) {
      if (t.width >= 1) continue;
      const auto it = clips_.find(t.track);
      if (it == clips_.end() || !it->second->src) continue;
      const Props& v = it->second->src->v;
      const auto w = v.find("width"), h = v.find("height");
      if (w != v.end()) t.width = std::atoi(w->second.c_str());
      if (h != v.end()) t.height = std::atoi(h->second.c_str());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const TrackInfo& a, const TrackInfo& b) { return a.track < b.track; });
  return out;
}

std::string Session::layoutText() {
  const auto ts = tracks();
  if (ts.empty()) return "seen: no video";
  return "seen: " + describeTracks(ts);
}

}  // namespace lagwell::relay
