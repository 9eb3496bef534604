// The general options, and the program-wide commands: open the window, reset
// the settings, quit, pick a folder, test a drive.

#include "app/app.h"
#include "app/http.h"
#include "app/timings.h"
#include "app/update.h"
#include "app/window.h"
#include "base/log.h"
#include "base/path.h"
#include "base/url.h"
#include "platform/drive.h"
#include "platform/folder_picker.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "settings/platforms.h"
#include "settings/settings.h"

namespace lagwell::app {
namespace {

// What the page checks before it asks, and the platforms its picker offers:
// the page has no copy of its own.
json::Json limits() {
  // Built from the settings constants at each call, so a bound changed there reaches the page with
  // its next GET of the settings.
  return {
      {"delay_s", {{"min", settings::kMinDelayS}, {"max", settings::kMaxDelayS}}},
      {"ram_slider_mb",
       {{"min", settings::kRamSliderMinMB}, {"max", settings::kRamSliderMaxMB}, {"step", settings::kRamSliderStepMB}}}};
}

// One entry per id, in the order of kPlatformIDs, which is thus the order the page receives.
json::Json platforms() {
  json::Json out = json::Json::array();
  for (const std::string_view id : settings::kPlatformIDs) {
    out.push_back({{"id", id}, {"name", settings::platformName(id)}, {"server", settings::defaultServer(id)}});
  }
  return out;
}

// Gathers what the settings page needs into one answer, so that it loads with a single request.
// Nothing is changed here; the commands below do that.
void settingsObject(App& app, Call& call) {
  json::Json seen = settings::toJson(app.store->seen());
  // Made an array from the start, so that a store without encoders sends [] and not null. The
  // destinations are built the same way.
  json::Json encoders = json::Json::array();
  for (const auto& e : app.store->encoders()) encoders.push_back(settings::toJson(e));
  json::Json destinations = json::Json::array();
  for (const auto& d : app.store->destinations()) destinations.push_back(settings::toJson(d));
  // slate_url carries app.view, the token the slate's route checks, and not the control token.
  // Folder paths go through utf8FromPath because JSON text has to be UTF-8.
  writeJSON(call.res, json::Json{{"encoders", std::move(encoders)},
                                 {"destinations", std::move(destinations)},
                                 {"seen", std::move(seen)},
                                 {"test", app.srv->testMode.load()},
                                 {"rtmp", app.rtmp},
                                 {"record_folder", utf8FromPath(app.store->defaultRecordFolder())},
                                 {"general", settings::toJson(app.store->general())},
                                 {"slate_url", app.base + "/" + app.view + "/slate"},
                                 {"dock_url", app.dockURL},
                                 {"script_path", app.scriptPath},
                                 {"limits", limits()},
                                 {"platforms", platforms()}});
}

// The order matters: decode, refuse what is locked, save, and only then act on what was saved.
// Each failure returns before the next step, so a refused change has no side effects here.
void general(App& app, Call& call) {
  settings::GeneralChange c;
  if (!readJSON(call, c,
                [](const json::Json& v, settings::GeneralChange& out) { return settings::fromJson(v, out); })) {
    return;
  }
  // Only a change that touches storage is locked, while an output runs or the delay isn't off. The
  // request is refused as a whole: other options sent along with it aren't saved either.
  if (c.storageChange() && (app.srv->anyOutput() || !app.delayOff())) {
    writeError(call.res, 409, "Locked while you're live. Change this after you end the stream.");
    return;
  }
  if (auto st = app.store->applyGeneral(c); !st) {
    writeError(call.res, 400, st.error().message());
    return;
  }
  if (c.storageChange()) app.applyStorage();
  // Looks for an update only when this very request turns the option on; absent or false starts
  // nothing. It runs in the background, so the answer doesn't wait for it, and its result is
  // dropped here.
  if (c.updateCheck.value_or(false) && app.upd != nullptr && app.upd->isRelease()) {
    app.background("update check", [&app](const Context&) { (void)app.upd->checkUpdate(); });
  }
  call.res.status = 204;
}

void open(App& app, Call& call) {
  const std::string dest = call.query("dest");
  // The query value arrives decoded, so it is escaped again for the window's address; otherwise an
  // "&" in it would begin another parameter. Without a window the answer is still 204.
  if (app.ui != nullptr) app.ui->open(dest.empty() ? "" : queryEscape(dest));
  call.res.status = 204;
}

// Stricter than quit: a delay that is on refuses it too, not just a live stream.
void reset(App& app, Call& call) {
  if (app.liveOrDelayed()) {
    writeError(call.res, 409, "Turn the delay off and end the stream first.");
    return;
  }
  // The store goes first and returns where the old settings were kept. If it fails, the controller
  // and the storage stay as they are.
  auto backup = app.store->reset();
  if (!backup) {
    writeError(call.res, 500, backup.error().message());
    return;
  }
  // The running program has to follow the fresh settings: the controller's length goes to 30 s,
  // and the storage is applied anew.
  app.ctrl->setLength(std::chrono::seconds(30));
  app.applyStorage();
  logf("settings reset, old ones kept in {}", backup->string());
  writeJSON(call.res, json::Json{{"backup", utf8FromPath(backup->filename())}});
}

void quit(App& app, Call& call) {
  if (app.live()) {
    writeError(call.res, 409, "Stop streaming in OBS first: closing Lagwell now would end your stream.");
    return;
  }
  call.res.status = 204;
  // Later, so that the answer reaches the caller first.
  app.background("quit", [&app](const Context& ctx) {
    // The request's Call is gone by the time this runs, so the task holds only app. A true from
    // waitFor skips the exit.
    if (!ctx.waitFor(kReplyLeaves)) app.exit();
  });
}

// OBS closing asks for this: the stream still playing out its delay is not
// cut, and Lagwell ends by itself when it is over.
void quitWhenDone(App& app, Call& call) {
  if (app.live()) {
    app.quitWhenDone();
    // writeError serves here for its plain text only: 202 is below 400, so controlOnly doesn't log
    // the request as refused.
    writeError(call.res, 202, "Lagwell closes once your stream has played out.");
    return;
  }
  // quit checks live() once more, so a stream that started in between gets its 409 and isn't cut.
  quit(app, call);
}

void browse(App& app, Call& call) {
  platform::FolderPicker none;
  // Without a picker in app, the default one takes the call, so its result is handled the same way
  // below.
  auto pick = (app.picker != nullptr ? *app.picker : none).pick("Pick a folder for Lagwell");
  if (pick.busy) {
    writeError(call.res, 409, "A folder picker is already open.");
    return;
  }
  writeJSON(call.res, json::Json{{"path", pick.path}});
}

// Tests the buffer folder as saved, not one named in the request: a newly chosen folder has to go
// through general first.
void driveTest(App& app, Call& call) {
  auto r = platform::testDrive(pathFromUtf8(app.store->general().bufferFolder));
  if (!r) {
    writeError(call.res, 400, r.error().message());
    return;
  }
  writeJSON(call.res, json::Json{{"write_mbps", r->writeMBps}, {"free_gb", r->freeGB}});
}

}  // namespace

// The handlers hold app by reference, so it must outlive the route table. All are registered with
// control, so each needs the control token.
void addGeneralRoutes(ControlApi& api) {
  App& app = api.app;
  api.control("GET /{token}/settings", [&app](Call& call) { settingsObject(app, call); });
  api.control("POST /{token}/general", [&app](Call& call) { general(app, call); });
  api.control("POST /{token}/open", [&app](Call& call) { open(app, call); });
  api.control("POST /{token}/reset", [&app](Call& call) { reset(app, call); });
  api.control("POST /{token}/quit", [&app](Call& call) { quit(app, call); });
  api.control("POST /{token}/quit/when-done", [&app](Call& call) { quitWhenDone(app, call); });
  api.control("POST /{token}/browse", [&app](Call& call) { browse(app, call); });
  api.control("POST /{token}/drive/test", [&app](Call& call) { driveTest(app, call); });
}

}  // namespace lagwell::app
