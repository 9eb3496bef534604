#include "app/feeds.h"

#include <fmt/format.h>

#include <cmath>

#include "app/app.h"
#include "app/http.h"
#include "app/update.h"
#include "base/version.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "settings/settings.h"

namespace lagwell::app {

double shownRate(double previous, double current) {
  if (previous > 0) {
    // Five percent of the previous rate, but at least 0.1 below 10 and 1 from there up. From 6.0
    // the tolerance is 0.3: a reading of 6.2 still shows 6.0, while 6.4 shows 6.4.
    const double tolerance = std::max(previous * 0.05, previous < 10 ? 0.1 : 1.0);
    if (std::fabs(current - previous) < tolerance) return previous;
  }
  if (current >= 10) return std::round(current);
  return std::round(current * 10) / 10;
}

int64_t shownBytes(int64_t bytes) {
  const int64_t step = bytes < 1'000'000'000 ? 1'000'000 : 100'000'000;
  // Half a step added before the division rounds to the nearest step: 1,500,000 becomes 2,000,000,
  // and a count under 500,000 becomes 0, which state() leaves out.
  return (bytes + step / 2) / step * step;
}

json::Json state(FeedMemory& f, App& app) {
  json::Json doc{{"delay", relay::toJson(app.ctrl->snapshot())}};
  const bool test = app.srv->testMode.load();
  const std::string offMode = app.store->offMode();
  json::Json inputs = json::Json::array();
  json::Json outputs = json::Json::array();
  std::string update;
  if (app.upd != nullptr) update = app.upd->available(app.store->skippedVersion());

  std::map<std::string, double, std::less<>> shown;
  for (const auto& in : app.srv->inputs()) {
    const auto prev = f.shown.find(in.name);
    const double rate = shownRate(prev == f.shown.end() ? 0 : prev->second, in.inMbps);
    shown[in.name] = rate;
    json::Json j{{"name", in.name}, {"in_mbps", rate}};
    if (in.enhanced) j["enhanced"] = true;
    if (in.test) j["test"] = true;
    j["since_ms"] = in.sinceMs;
    json::Json tracks = json::Json::array();
    for (const auto& t : in.tracks) tracks.push_back(relay::toJson(t));
    j["tracks"] = std::move(tracks);
    inputs.push_back(std::move(j));
  }
  // An input that comes back starts without a previous rate.
  f.shown = std::move(shown);

  for (const auto& s : app.srv->status()) {
    json::Json j{{"name", s.name}, {"input", s.input}, {"destination", s.destination}};
    if (s.track) j["track"] = *s.track;
    if (!s.lastError.empty()) j["last_error"] = s.lastError;
    j["state"] = relay::senderStateName(s.state);
    if (s.main) j["main"] = true;
    if (s.liveIn != 0) j["live_in_s"] = s.liveIn;
    if (s.test) j["test"] = true;
    if (s.enhanced) j["enhanced"] = true;
    if (s.failed) j["failed"] = true;
    if (s.serverNotFound) j["server_not_found"] = true;
    if (const int64_t b = shownBytes(s.bytesOut); b != 0) j["bytes_out"] = b;
    outputs.push_back(std::move(j));
  }

  doc["inputs"] = std::move(inputs);
  doc["outputs"] = std::move(outputs);
  doc["test"] = test;
  doc["version"] = version();
  if (!update.empty()) doc["update"] = update;
  doc["off_mode"] = offMode;
  // Pages reload their setup when it moves: a change made in another window
  // (or by a stream deck) shows everywhere, also for what has no output.
  doc["settings_rev"] = app.store->revision();
  return doc;
}

void stream(FeedSink& sink, const StreamTimes& times, const std::function<std::shared_ptr<Broadcast>()>& changed,
            const std::function<json::Json()>& get, const Broadcast& closing) {
  using Clock = std::chrono::steady_clock;
  auto lastWrite = Clock::now();
  auto nextTick = lastWrite + times.every;
  std::string last;
  // Woken by a change, by the end, or at the tick.
  Wake wake;
  const Watching end(closing, wake);
  while (!closing.closed()) {
    // Taken before the document is built, so a change made meanwhile still wakes us.
    const auto signal = changed();
    const Watching change(*signal, wake);
    std::string doc = json::dumpText(get());
    std::string out;
    if (doc != last) {
      out = "data: " + doc + "\n\n";
      last = std::move(doc);
    } else if (Clock::now() - lastWrite >= times.keepAlive) {
      out = ":\n\n";
    }
    if (!out.empty()) {
      if (!sink.write(out)) return;
      lastWrite = Clock::now();
    } else if (sink.open && !sink.open()) {
      // A page that went frees its seat now, not at the next keep-alive.
      return;
    }
    // Until a change or the next tick, whichever comes first.
    const auto now = Clock::now();
    if (nextTick <= now) nextTick = now + times.every;
    if (!wake.waitUntil(nextTick)) nextTick += times.every;
  }
}

FeedSeats::FeedSeats(size_t most, std::string token)
    : most_(most),
      token_(std::move(token)),
      full_(1, std::chrono::minutes(1), fmt::format("times all feeds on the {} token were taken", token_)) {}

std::shared_ptr<Broadcast> FeedSeats::take() {
  auto seat = std::make_shared<Broadcast>();
  MutexLock lock(mu_);
  if (closed_) {
    seat->close();
    return seat;
  }
  if (seats_.size() >= most_) {
    seats_.front()->close();
    seats_.pop_front();
    if (!told_) {
      told_ = true;
      full_.log(
          fmt::format("http: {} feeds are open on the {} token: the oldest ends for each new one", most_, token_));
    }
  }
  seats_.push_back(seat);
  return seat;
}

void FeedSeats::leave(const std::shared_ptr<Broadcast>& seat) {
  MutexLock lock(mu_);
  std::erase(seats_, seat);
  if (seats_.size() < most_) told_ = false;
}

void FeedSeats::close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (const auto& s : seats_) s->close();
  seats_.clear();
}

size_t FeedSeats::taken() const {
  MutexLock lock(mu_);
  return seats_.size();
}

namespace {

// Serves a feed on the request's own connection until the client leaves, or
// a newer feed on the same token needs its seat.
void serveStream(App& app, const std::shared_ptr<FeedSeats>& seats, Call& call, std::function<json::Json()> get) {
  call.res.set_header("Cache-Control", "no-cache");
  if (call.req.method == "HEAD") {
    call.res.set_header("Content-Type", "text/event-stream");
    call.res.status = 200;
    return;
  }
  call.res.set_chunked_content_provider(
      "text/event-stream", [&app, seats, get = std::move(get)](size_t, httplib::DataSink& out) {
        // Seated once the answer starts: a client gone before never takes a seat.
        const auto seat = seats->take();
        FeedSink sink{[&out](std::string_view s) { return out.is_writable() && out.write(s.data(), s.size()); },
                      [&out] { return out.is_writable(); }};
        stream(
            sink, StreamTimes{}, [&app] { return app.ctrl->changed(); }, get, *seat);
        seats->leave(seat);
        return false;  // the stream is over: close the connection
      });
}

}  // namespace

void addFeedRoutes(ControlApi& api) {
  App& app = api.app;
  api.control("GET /{token}/events", [&api, &app](Call& call) {
    auto f = std::make_shared<FeedMemory>();
    serveStream(app, api.controlFeeds, call, [f, &app] { return state(*f, app); });
  });
  api.view("GET /{token}/state", [&api, &app](Call& call) {
    serveStream(app, api.viewFeeds, call, [&app] { return relay::toJson(app.ctrl->snapshot()); });
  });
}

}  // namespace lagwell::app
