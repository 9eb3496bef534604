// Updates: the state shown on the dashboard, a check on request, the install
// and the hand-over from the copy that installed this one.

#include "app/app.h"
#include "app/http.h"
#include "app/update.h"
#include "base/version.h"
#include "relay/server.h"
#include "settings/settings.h"
#include "update/package.h"

namespace lagwell::app {
namespace {

struct Handoff {
  std::string version;
  int64_t pid = 0;
};

Status decodeHandoff(const json::Json& v, Handoff& h) {
  if (auto st = json::read(v, "version", h.version); !st) return st;
  return json::read(v, "pid", h.pid);
}

json::Json state(App& app) {
  if (app.upd == nullptr) return json::Json::object();
  return app.upd->updateState(app.store->skippedVersion());
}

void install(App& app, Call& call) {
  if (app.upd->packaged()) {
    writeError(call.res, 409, std::string(update::kPackagedText));
    return;
  }
  if (app.liveOrDelayed()) {
    writeError(call.res, 409, "Not now: turn the delay off and end the stream first.");
    return;
  }
  if (app.testRun && app.upd->builtInManifest()) {
    writeError(call.res, 409, "Not in a test run.");
    return;
  }
  if (auto st = app.upd->install(); !st) {
    if (st.error().is(errLive())) {
      writeError(call.res, 409, "Not updated: " + st.error().message() + ".");
    } else {
      writeError(call.res, 500, fmt::format("Update failed, kept {}: {}", version(), st.error().message()));
    }
    return;
  }
  call.res.status = 204;
  // The answer goes out first; then this copy gives way to the new one.
  app.background("hand-over", [&app](const Context& ctx) { exitAfterUpdate(app, ctx); });
}

void check(App& app, Call& call) {
  if (app.upd->packaged()) {
    writeError(call.res, 409, std::string(update::kPackagedText));
    return;
  }
  if (!app.upd->isRelease()) {
    writeError(call.res, 409, "This is a dev build: it doesn't update.");
    return;
  }
  if (auto st = app.upd->checkUpdate(); !st) {
    writeError(call.res, 502, fmt::format("Couldn't reach {}. Try again later.", releaseHost()));
    return;
  }
  if (!app.store->skippedVersion().empty()) (void)app.store->skipVersion("");
  writeJSON(call.res, state(app));
}

void handoff(App& app, Call& call) {
  Handoff h;
  if (!readJSON(call, h, decodeHandoff)) return;
  if (!app.upd->handoffHere(h.version, h.pid)) {
    writeError(call.res, 409, "Not expecting a new copy.");
    return;
  }
  call.res.status = 204;
}

}  // namespace

void addUpdateRoutes(ControlApi& api) {
  App& app = api.app;
  api.control("GET /{token}/update", [&app](Call& call) { writeJSON(call.res, state(app)); });
  api.control("POST /{token}/update", [&app](Call& call) { install(app, call); });
  api.control("POST /{token}/update/check", [&app](Call& call) { check(app, call); });
  api.control("POST /{token}/handoff", [&app](Call& call) { handoff(app, call); });
}

}  // namespace lagwell::app
