#include "app/update.h"

#include "app/app.h"
#include "app/desktop.h"
#include "app/options.h"
#include "app/test_hooks.h"
#include "app/timings.h"
#include "app/window.h"
#include "base/log.h"
#include "base/version.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/this_process.h"
#include "relay/server.h"
#include "settings/settings.h"
#include "update/package.h"
#include "update/release_server.h"

namespace lagwell::app {
std::string releaseHost() { return update::releaseHost(); }

update::Places updatePlaces() { return {localDir() / "update"}; }

Result<std::unique_ptr<Updater>> newUpdater(App& app, const Options& opt, const TestHooks& hooks) {
  update::Host h;
  h.version = version();
  h.from = update::releaseManifest();
  h.host = update::releaseHost();
  h.page = update::releasePage();
  std::vector<std::string> keyTexts = update::releaseKeys();
  if (opt.test && !hooks.updateURL.empty()) {
    h.from = hooks.updateURL;
    h.host.clear();
    h.builtIn = false;
    h.first = std::chrono::seconds(2);
    // A test release server signs with keys of its own.
    if (!hooks.updateKeys.empty()) keyTexts = hooks.updateKeys;
  }
  auto keys = update::parseKeys(keyTexts);
  if (!keys) return keys.error();
  h.keys = *keys;
  h.places = updatePlaces();
  h.settingsPath = app.store->path();
  h.args = opt.optionArgs;
  h.live = [&app] { return app.liveOrDelayed(); };
  h.saveSettings = [&app] { return app.store->save(); };
  h.updateCheck = [&app] { return app.store->general().updateCheck; };
  h.skip = [&app](std::string_view v) {
    if (auto st = app.store->skipVersion(v); !st) logf("update: can't skip {}: {}", v, st.error().message());
  };
  h.windowOpen = [&app] { return app.ui != nullptr && app.ui->isOpen(); };
  h.executable = [] { return platform::executablePath(); };
  if (auto exe = platform::executablePath()) h.packaged = update::installedByPackage(*exe);
  h.start = platform::startDetached;
  h.wait = platform::waitDetached;
  return std::make_unique<Updater>(std::move(h));
}

void exitAfterUpdate(App& app, const Context& ctx) {
  if (ctx.waitFor(kReplyLeaves)) return;
  if (app.upd->host().live()) {
    logLine("update: you went live during the hand-over, staying up; the new version starts next time");
    return;
  }
  app.stop("updated", 0);
}

}  // namespace lagwell::app
