// The delay commands and the delay length. They answer GET, so that a
// browser, a stream deck or the dock can send them as plain links.
#include <charconv>

#include "app/app.h"
#include "app/http.h"
#include "base/log.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "settings/settings.h"

namespace lagwell::app {
namespace {

// A decimal integer with an optional sign, and nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// How a command builds the delay: ?build=screen or stretch, else as stored.
std::optional<std::string> buildMode(App& app, Call& call) {
  std::string mode = call.query("build");
  if (mode.empty()) return app.store != nullptr ? app.store->buildMode() : "screen";
  if (mode != "screen" && mode != "stretch") {
    writeError(call.res, 400, "Build must be screen or stretch");
    return std::nullopt;
  }
  return mode;
}

// How much slower or faster a command plays: ?pct=2 to 25, else as stored.
std::optional<double> speedChange(App& app, Call& call) {
  const std::string pct = call.query("pct");
  if (pct.empty()) {
    return app.store != nullptr ? app.store->speedChange()
                                : static_cast<double>(settings::kDefaultSpeedChangePct) / 100;
  }
  const auto v = parseInt(pct);
  if (!v || *v < settings::kMinSpeedChangePct || *v > settings::kMaxSpeedChangePct) {
    writeError(
        call.res, 400,
        fmt::format("Speed change must be {} to {} %", settings::kMinSpeedChangePct, settings::kMaxSpeedChangePct));
    return std::nullopt;
  }
  return static_cast<double>(*v) / 100;
}

// Cuts the last s seconds (10 by default, at most the delay) before viewers
// see them: one press, like the dump button of a broadcast delay unit.
void dump(App& app, Call& call, const std::string* given) {
  const relay::Snapshot now = app.ctrl->snapshot();
  // On, or building again by slowing down after a dump.
  if (now.state != relay::State::On && now.state != relay::State::Starting) {
    writeError(call.res, 409, "Delay isn't on");
    return;
  }
  // After it: the delay screen, or straight on and built again or not.
  std::string mode = call.query("rebuild");
  if (mode.empty() && app.store != nullptr) mode = app.store->rebuildMode();
  if (!mode.empty() && mode != "screen" && mode != "stretch" && mode != "none") {
    writeError(call.res, 400, "Rebuild must be screen, stretch or none");
    return;
  }
  const relay::Rebuild rebuild = mode == "stretch" ? relay::Rebuild::Stretch
                                 : mode == "none"  ? relay::Rebuild::None
                                                   : relay::Rebuild::Screen;
  const auto rate = speedChange(app, call);
  if (!rate) return;
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(now.delay).count();
  int64_t s = std::min<int64_t>(10, most);
  if (given != nullptr) {
    const auto v = parseInt(*given);
    if (!v || *v < 1 || *v > most) {
      writeError(call.res, 400, fmt::format("Dump must be 1 to {} seconds", most));
      return;
    }
    s = *v;
  }
  switch (app.srv->dump(std::chrono::seconds(s), rebuild, *rate)) {
    case relay::DumpResult::Dumped:
      call.res.status = 204;
      return;
    case relay::DumpResult::NotOn:
      writeError(call.res, 409, "Delay isn't on");
      return;
    case relay::DumpResult::OutOfRange:
      writeError(call.res, 400, fmt::format("Dump must be 1 to {} seconds", most));
      return;
  }
}

void command(App& app, Call& call) {
  relay::Controller& ctrl = *app.ctrl;
  const std::string& cmd = call.param("cmd");
  const bool offline = !app.srv->anyOutput();
  const bool off = app.delayOff();
  const auto build = buildMode(app, call);
  if (!build) return;
  const auto rate = speedChange(app, call);
  if (!rate) return;
  if (cmd == "on" || cmd == "stretch") {
    const bool stretch = cmd == "stretch" || *build == "stretch";
    if (offline && off) {
      ctrl.arm();  // nothing is sent, so nobody needs to wait for it to build
    } else if (stretch ? !ctrl.stretch(*rate) : !ctrl.turnOn()) {
      writeError(call.res, 409, "Delay is already on or changing");
      return;
    }
  } else if (cmd == "off") {
    ctrl.toggle(app.offMode(call.query("off"), offline), true, *build, *rate);
  } else if (cmd == "toggle") {
    if (offline && off) {
      ctrl.arm();
    } else {
      ctrl.toggle(app.offMode(call.query("off"), offline), false, *build, *rate);
    }
  } else if (cmd == "speedup") {
    if (!ctrl.speedUp(*rate)) {
      writeError(call.res, 409, "Delay isn't on");
      return;
    }
  } else if (cmd == "skip") {
    ctrl.skip();
  } else if (cmd == "dump") {
    dump(app, call, nullptr);
    return;
  } else if (cmd == "catchup") {
    if (!ctrl.catchUp()) {
      writeError(call.res, 409, "Delay isn't on");
      return;
    }
  } else {
    notFound(call.res);
    return;
  }
  call.res.status = 204;
}

void length(App& app, Call& call) {
  const auto s = parseInt(call.param("s"));
  if (!s || *s < settings::kMinDelayS || *s > settings::kMaxDelayS) {
    writeError(call.res, 400,
               fmt::format("Length must be {} to {} seconds", settings::kMinDelayS, settings::kMaxDelayS));
    return;
  }
  const Duration length = std::chrono::seconds(*s);
  app.ctrl->setLength(length);
  if (auto st = app.store->setDelayLength(length); !st) {
    logf("can't save the delay length: {}", st.error().message());
  }
  // An armed delay takes the new length at once.
  if (!app.srv->anyOutput() && app.ctrl->snapshot().state == relay::State::On) app.ctrl->arm();
  call.res.status = 204;
}

}  // namespace

void addDelayRoutes(ControlApi& api) {
  App& app = api.app;
  api.control("GET /{token}/{cmd}", [&app](Call& call) { command(app, call); });
  api.control("GET /{token}/length/{s}", [&app](Call& call) { length(app, call); });
  api.control("GET /{token}/dump/{s}", [&app](Call& call) { dump(app, call, &call.param("s")); });
}

}  // namespace lagwell::app
