// What a session learns for the delay screen: a sample of each video track,
// the clip made from it, and the track descriptions the senders log.
#include "base/log.h"
#include "platform/this_process.h"
#include "relay/session.h"
#include "relay/timings.h"
#include "slate/slate_parts.h"

namespace lagwell::relay {

std::string Session::trackDesc(const SharedBytes& config, const SharedBytes& key) {
  if (slates_ == nullptr) return videoCodec(config.span());
  // The maker probes a configuration once.
  const auto p = slates_->probeTrack(config, key);
  return p ? describeBriefly(*p) : videoCodec(config.span());
}

void Session::describeTrack(std::string who, int track, SharedBytes config, SharedBytes key) {
  if (slates_ == nullptr) {
    logf("{}: track {} goes out as {}", who, track, trackDesc(config, key));
    return;
  }
  (void)clipTasks_.start("track description", [this, who = std::move(who), track, config = std::move(config),
                                               key = std::move(key)](const Context&) {
    logf("{}: track {} goes out as {}", who, track, trackDesc(config, key));
  });
}

namespace {
constexpr size_t kFramesToPrepare = 8;
}  // namespace

void Session::sample(const SharedBytes& body, Duration timestamp) {
  const Body b = body.span();
  const int track = videoTrack(b);
  if (isSequenceStart(b)) {
    auto& s = samples_[track];
    if (s && s->config == body) return;
    s = std::make_shared<TrackSample>();
    s->config = body;
    return;
  }
  const auto it = samples_.find(track);
  if (it == samples_.end()) return;
  auto& s = it->second;
  if (s->done && s->failed.load() && s->tries < kClipTries) {
    // A fresh sample replaces the failed one (the running attempt keeps its own).
    auto fresh = std::make_shared<TrackSample>();
    fresh->config = s->config;
    fresh->tries = s->tries;
    fresh->wait = timestamp + kClipRetry;
    s = std::move(fresh);
  }
  if (s->done || !isCodedFrame(b)) return;
  if (s->frames.empty()) {
    if (classifyVideo(b) != Kind::Key || timestamp < s->wait) return;
  }
  s->frames.push_back(body);
  s->times.push_back(timestamp);
  // A few frames show the frame rate: the page and the spinner are drawn
  // while the rest of the sample comes.
  if (s->tries == 0 && s->frames.size() == kFramesToPrepare) {
    (void)clipTasks_.start("delay screen page", [this, config = s->config, key = s->frames.front(),
                                                 fps = frameRate(s->times)](const Context& ctx) {
      platform::lowerThreadPriority();
      (void)slates_->prepare(config, key, fps, ctx);
    });
  }
  if (s->times.back() - s->times.front() > Duration(1'999'999'999)) {
    s->done = true;
    ++s->tries;
    if (!clipTasks_.start("delay screen clip", [this, track, s](const Context& ctx) { makeClip(track, s, ctx); })) {
      s->failed = true;
    }
  }
}

void Session::makeClip(int track, std::shared_ptr<TrackSample> s, const Context& ctx) {
  // Drawing the spinner happens here, beside the live stream.
  platform::lowerThreadPriority();
  try {
    auto c = slates_->clip(*s, ctx);
    Result<Clip> fitted = c ? c->fit(s->config) : Result<Clip>(c.error());
    if (!fitted) {
      s->failed = true;
      if (ctx.done()) return;  // the stream ended while the clip was made
      logf("{}: track {}: no delay screen (try {} of {}), a delay will freeze on the last frame: {}", name, track,
           s->tries, kClipTries, fitted.error().message());
      return;
    }
    const size_t n = fitted->frames.size();
    {
      MutexLock lock(clipsMu_);
      clips_[track] = std::make_shared<const Clip>(std::move(*fitted));
    }
    logf("{}: track {}: delay screen ready ({} frames)", name, track, n);
  } catch (const std::exception& e) {
    logf("{}: track {}: delay screen failed: {}", name, track, e.what());
    s->failed = true;
  }
}

std::shared_ptr<const Clip> Session::clip(int track) {
  MutexLock lock(clipsMu_);
  const auto it = clips_.find(track);
  return it == clips_.end() ? nullptr : it->second;
}

}  // namespace lagwell::relay
