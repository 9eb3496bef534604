#include "app/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "app/routes.h"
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
  const auto g = store->General();
  storage->Configure(g.ramCapMB * 1024 * 1024, g.driveOnly, pathFromUtf8(g.bufferFolder));
}

std::optional<relay::SenderStatus> App::sender(const std::string& id) {
  const auto inputs = srv->Inputs();
  const auto live = [&](const std::string& input) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const relay::InputStatus& in) { return in.Name == input; });
  };
  std::optional<relay::SenderStatus> found;
  for (auto& s : srv->Status()) {
    if (s.Destination != id) continue;
    if (!found || live(s.Input)) found = std::move(s);
  }
  return found;
}

Status App::launch(const std::string& id) {
  if (sender(id)) return {};
  auto first = store->Route(id, "");
  if (!first) return first.error();
  const std::string input = first->first;
  const auto key = srv->StreamKey(input);
  if (!key) return {};  // it starts with the next stream
  auto route = store->Route(id, *key);
  if (!route) return route.error();
  return srv->AddRoute(input, toRoute(route->second, store->DefaultRecordFolder()));
}

std::string App::offMode(std::string_view requested, bool offline) {
  if (offline) return "cut";
  if (!requested.empty()) return std::string(requested);
  return store != nullptr ? store->OffMode() : "";
}

bool App::liveOutputs() { return !srv->Status().empty(); }
bool App::liveInputs() { return !srv->Inputs().empty(); }
bool App::delayOff() { return ctrl->snapshot().state == relay::State::Off; }

std::string App::liveWarning() {
  if (liveOutputs() || liveInputs()) {
    return "OBS is streaming through Lagwell. Quit anyway? Your stream ends for your viewers.";
  }
  if (ctrl->snapshot().state != relay::State::Off) {
    return "The delay is on. Quit anyway? The delay is lost and your next stream starts without it.";
  }
  return "";
}

void App::quitWhenDone() {
  static std::atomic<bool> waiting{false};
  if (waiting.exchange(true)) return;
  // The streams live now are the ones to wait for; any other is a new one.
  std::set<std::pair<std::string, int64_t>> known;
  for (const auto& in : srv->Inputs()) known.emplace(in.Name, in.SinceMS);
  logLine("Lagwell closes once the stream has played out");
  std::thread([this, known = std::move(known)] {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    for (;;) {
      std::this_thread::sleep_for(kQuitWatch);
      const auto inputs = srv->Inputs();
      for (const auto& in : inputs) {
        if (known.count({in.Name, in.SinceMS}) == 0) {
          logf("{}: a new stream started, Lagwell stays open", in.Name);
          waiting = false;
          return;
        }
      }
      if (!inputs.empty()) continue;
      if (srv->Status().empty()) exit();
      const auto now = Clock::now();
      if (!deadline) {
        deadline = now + ctrl->snapshot().delay + kPlayOutGrace;
      } else if (now >= *deadline) {
        logLine("outputs still not finished long after OBS left: Lagwell closes anyway");
        stop("quit", 0);
      }
    }
  }).detach();
}

void App::exit() { stop("quit", 0); }

void App::stop(const std::string& why, int status) {
  static std::atomic<bool> stopping{false};
  if (stopping.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  logf("Lagwell stops ({})", why);
  if (srv != nullptr && !srv->Shutdown(kShutdownBudget)) logLine("Lagwell stops with outputs still ending");
  // Tasks still running (HTTP, listeners) must not see objects destroyed.
  platform::exitNow(status);
}

}  // namespace lagwell::app
