#include "app/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "app/output_requests.h"
#include "app/timings.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/this_process.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "relay/storage.h"
#include "settings/settings.h"

namespace lagwell::app {
void App::applyStorage() {
  const auto g = store->general();
  storage->configure(g.ramCapMB * 1024 * 1024, g.driveOnly, pathFromUtf8(g.bufferFolder));
}

Status App::launch(const std::string& id) {
  if (srv->statusOf(id)) return {};
  auto d = store->destination(id);
  if (!d) return d.error();
  const std::string& input = d->source.encoder;
  const auto key = srv->streamKey(input);
  if (!key) return {};  // it starts with the next stream
  return srv->addOutput(input, outputFor(*store, *d, *key));
}

std::string App::offMode(std::string_view requested, bool offline) {
  if (offline) return "cut";
  if (!requested.empty()) return std::string(requested);
  return store != nullptr ? store->offMode() : "";
}

bool App::live() { return srv->anyInput() || srv->anyOutput(); }
bool App::delayOff() { return ctrl->snapshot().state == relay::State::Off; }

std::string App::liveWarning() {
  if (live()) {
    return "OBS is streaming through Lagwell. Quit anyway? Your stream ends for your viewers.";
  }
  if (ctrl->snapshot().state != relay::State::Off) {
    return "The delay is on. Quit anyway? The delay is lost and your next stream starts without it.";
  }
  return "";
}

void App::background(std::string name, std::function<void(const Context&)> fn) {
  if (tasks == nullptr || !tasks->start(name, std::move(fn))) logf("{}: not started, Lagwell is stopping", name);
}

void App::quitWhenDone() {
  if (quitWaiting_.exchange(true)) return;
  // The streams live now are the ones to wait for; any other is a new one.
  std::set<std::pair<std::string, int64_t>> known;
  for (const auto& in : srv->inputs()) known.emplace(in.name, in.sinceMs);
  logLine("Lagwell closes once the stream has played out");
  background("quit when done", [this, known = std::move(known)](const Context& ctx) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    while (!ctx.waitFor(kQuitWatch)) {
      const auto inputs = srv->inputs();
      for (const auto& in : inputs) {
        if (known.count({in.name, in.sinceMs}) == 0) {
          logf("{}: a new stream started, Lagwell stays open", in.name);
          quitWaiting_ = false;
          return;
        }
      }
      if (!inputs.empty()) continue;
      if (srv->status().empty()) exit();
      const auto now = Clock::now();
      if (!deadline) {
        deadline = now + ctrl->snapshot().delay + kPlayOutGrace;
      } else if (now >= *deadline) {
        logLine("outputs still not finished long after OBS left: Lagwell closes anyway");
        stop("quit", 0);
      }
    }
  });
}

void App::exit() { stop("quit", 0); }

void App::stop(std::string_view why, int status) {
  if (end) end(why, status);
  // Without a program to end in order (a test), the process ends here.
  logf("Lagwell stops ({})", why);
  platform::exitNow(status);
}

}  // namespace lagwell::app
