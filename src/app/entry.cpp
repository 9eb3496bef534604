#include "app/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/desktop.h"
#include "app/embedded.h"
#include "app/http_server.h"
#include "app/update.h"
#include "app/launcher.h"
#include "app/options.h"
#include "app/routes.h"
#include "app/tokens.h"
#include "app/window.h"
#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "platform/desktop.h"
#include "platform/folder_picker.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/limits.h"
#include "platform/log_file.h"
#include "platform/net_address.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/stop_request.h"
#include "platform/tcp_listener.h"
#include "platform/this_process.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "relay/screenshot.h"
#include "relay/slate.h"
#include "relay/storage.h"
#include "relay/tools.h"
#include "settings/settings.h"
#include "update/handoff.h"
#include "update/rollback.h"

namespace lagwell::app {
namespace {

[[noreturn]] void fatal(std::string_view line) {
  logLine(line);
  platform::exitNow(1);
}

// A start that can't go on: the user sees why in a dialog when there is a
// desktop to show it on, the log keeps logText, and the process ends with 1.
[[noreturn]] void cantStart(std::string_view dialogText, std::string_view logText) {
  platform::messageBox("Lagwell can't start", dialogText, platform::kMessageBoxError);
  fatal(logText);
}

// An address that can't be listened on, in words the user can act on.
[[noreturn]] void cantListen(std::string_view address, const Error& why) {
  const std::string& reason = why.message();
  if (why.is(std::errc::address_in_use)) {
    cantStart(fmt::format("Port {} is taken (is another relay running?): {}", address, reason),
              fmt::format("can't listen on {} (is another relay running?): {}", address, reason));
  }
  std::string dialog = fmt::format("Can't listen on {}: {}", address, reason);
  if (why.is(std::errc::address_not_available)) {
    dialog = fmt::format("{} isn't an address of this computer: {}", address, reason);
  } else if (why.is(std::errc::permission_denied)) {
    dialog = fmt::format("Port {} needs rights Lagwell doesn't have: pick a port above 1023: {}", address, reason);
  }
  cantStart(dialog, fmt::format("can't listen on {}: {}", address, reason));
}

// Serves HTTP on one address for the life of the process; when serving stops
// the process ends with status 1. An optional twin that can't listen is skipped.
void serveHTTP(App& app, const std::string& address, bool required) {
  auto server = HttpServer::Listen(address, app);
  if (!server) {
    if (required) cantListen(address, server.error());
    return;
  }
  std::shared_ptr<HttpServer> s = std::move(*server);
  std::thread([s, address] {
    auto st = s->Serve();
    fatal(st ? fmt::format("http server on {} stopped", address) : st.error().message());
  }).detach();
}

// Runs the relay on one RTMP listener for the life of the process; when
// serving returns the process ends with status 1.
void serveRTMP(relay::Server& srv, std::shared_ptr<platform::TcpListener> listener) {
  std::thread([&srv, listener] {
    auto st = srv.Serve(*listener);
    fatal(st ? fmt::format("rtmp server on {} stopped", listener->address()) : st.error().message());
  }).detach();
}

// Unpacks the media tools into the cache folder; without them the ones on
// the search path serve. Logs which ffmpeg is used and its version.
void installTools() {
  const std::string fallback = "ffmpeg and ffprobe on the search path are used if there are any";
  if (auto cache = platform::cacheDir(); !cache) {
    logf("media tools: no cache folder known; {}", fallback);
  } else if (auto t = relay::Install(*cache / "Lagwell" / "bin"); !t) {
    logf("media tools: {}; {}", t.error().message(), fallback);
  } else {
    relay::setTools(*t);
  }
  // Asking the version takes a process start: not on the start-up path.
  std::thread([] {
    const std::string path = relay::toolPath("ffmpeg");
    auto p = relay::command(Context::withTimeout(std::chrono::seconds(10)), "ffmpeg", {"-hide_banner", "-version"});
    Status st = p ? (*p)->wait() : p.error();
    if (!st) {
      logf("ffmpeg: {} can't run: {}", path, st.error().message());
      return;
    }
    const std::string out = (*p)->output();
    logf("ffmpeg: {} ({})", path, out.substr(0, out.find('\n')));
  }).detach();
}

// A request to stop (Ctrl-C, SIGTERM) ends the process in order; a second
// one ends it at once.
void handleStopRequests(App& app) {
  platform::handleStopRequests([&app](const std::string& why) { app.stop(why, 0); },
                               [](int status) {
                                 logf("Lagwell ends at once (second signal)");
                                 platform::exitNow(status);
                               });
}

// The settings file can't be read: said on the terminal, in the log and, on a
// desktop, in a dialog, with what the user can do about it.
[[noreturn]] void settingsFailed(const std::filesystem::path& programDir, const std::filesystem::path& path,
                                 const Error& why, bool desktop) {
  platform::setupLogging(programDir / "lagwell.log", true);
  std::string text = why.message();
  if (why.is(settings::kDamaged)) text += "\n" + settings::damagedHint(path);
  if (desktop && platform::shell::start()) {
    platform::messageBox("Lagwell can't start", text, platform::kMessageBoxError);
  }
  fatal(text);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // Started by OBS, this process holds whatever OBS left open for its
  // children (its RTMP connection among them): keeping OBS's connection open
  // would keep its stream alive after OBS is gone. First of all, before
  // anything here opens a descriptor of its own.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("lagwell:", 0) == 0; })) {
    platform::closeInheritedDescriptors();
  }
  // Every thread leaves stop requests to the one that ends the process in
  // order (what is set here is inherited by the threads started below).
  platform::prepareStopRequests();
  // Every connection holds a descriptor: a flood of them must not leave the
  // stream's own sockets and files without.
  const auto fileLimit = platform::raiseOpenFileLimit();

  // 1. Options and the first argument.
  auto cl = parseCommandLine(args);
  if (cl.outcome != FlagSet::Outcome::Parsed) {
    std::fputs(cl.usage.c_str(), stderr);
    return cl.outcome == FlagSet::Outcome::Help ? 0 : 2;
  }
  const Options& opt = cl.options;
  const bool fromOBS = opt.first.rfind("lagwell:", 0) == 0;

  // 2-3. Folders, and the older release's folder moved over once.
  auto programDir = platform::programDir();
  if (!programDir) fatal(programDir.error().message());
  if (auto oldDir = platform::oldProgramDir()) migrateOldFolder(*oldDir, *programDir);
  // It holds the token, the keys and the log: the user's alone, whatever
  // mode it was made with.
  if (auto st = platform::makePrivateDir(*programDir); !st) fatal(st.error().message());

  // Control token, and the requests for the running copy: they need no
  // settings, so a damaged file never stands in the way of closing Lagwell.
  auto token = loadOrMakeToken(*programDir);
  if (!token) fatal(fmt::format("can't create the control token: {}", token.error().message()));
  if (opt.first == "lagwell:quit" || opt.first == "lagwell:close") {
    quitRunning(opt.http, *token, opt.first == "lagwell:quit");
    return 0;
  }

  // 4-5. Settings and the delay length.
  const auto settingsPath = *programDir / (opt.test ? "settings-test.json" : "settings.json");
  auto store = settings::Store::Open(settingsPath);
  if (!store) settingsFailed(*programDir, settingsPath, store.error(), !opt.test && !opt.noOpen);
  const Duration delay = startDelay(opt, (*store)->DelayLength());

  // 6. The delay controller, the buffer storage and the relay server.
  static relay::Controller ctrl(delay);
  static relay::Storage storage;
  storage.Configure(0, false, (*store)->DefaultFolder());
  settings::Store& st = **store;
  // The delay-screen clips; the page it draws is served once HTTP runs.
  static relay::SlateMaker slates;
  slates.Dir = *programDir / "slates";
  static relay::Server srv(relay::Server::Options{
      .Ctrl = &ctrl,
      .storage = &storage,
      .Routes = routesCallback(st, opt.targets),
      .InspectOnly = opt.inspect,
      .BandwidthTest = opt.bandwidthTest,
      .OBSTest = [&st] { return st.OBSTwitchTest(); },
      .OnLayout = layoutCallback(st),
      .Slates = opt.inspect ? nullptr : &slates,
  });

  // 7.
  if (opt.inspect) logLine("INSPECT MODE: nothing is sent to any platform");

  // 10. One copy per user: its HTTP answer first, then the lock (outside a
  // test run, so a test copy on its own address can run beside the real one).
  std::unique_ptr<platform::InstanceLock> lock;
  const bool updated = opt.first == "lagwell:updated";
  if (updated) {
    // The copy that installed this one still runs: it hands over first.
    const bool mine = update::takeOver(update::TakeOverHost{
        .address = opt.http,
        .token = *token,
        .version = version(),
        .running = [&opt] { return pingRunning(opt.http); },
        .holdLock = [&]() -> bool {
          if (opt.test || lock != nullptr) return true;
          auto taken = platform::InstanceLock::tryAcquire(*programDir / platform::kLockFileName);
          if (taken && *taken != nullptr) lock = std::move(*taken);
          return lock != nullptr;
        },
    });
    if (!mine) return 0;
  } else {
    bool running = pingRunning(opt.http);
    if (!running && !opt.test) {
      auto taken = platform::InstanceLock::tryAcquire(*programDir / platform::kLockFileName);
      if (!taken) fatal(taken.error().message());
      lock = std::move(*taken);
      running = lock == nullptr;
    }
    if (running) {
      logLine("Lagwell is already running.");
      if (!fromOBS && !opt.noOpen) showRunning(opt.http, *token);
      return 0;
    }
  }

  // 11. The log file from here on.
  const auto general = (*store)->General();
  platform::setupLogging(*programDir / "lagwell.log", general.windowOpen && !opt.test);
  if (!fileLimit) {
    logf("open-file limit: {}", fileLimit.error().message());
  } else if (fileLimit->now != fileLimit->before) {
    logf("open-file limit raised from {} to {}", fileLimit->before, fileLimit->now);
  }

  // 12. A new version that stopped within its first minute is rolled back
  // before anything else, and the previous one started in its place.
  const bool rolledBack = update::rollbackIfBroken(
      update::RollbackHost{
          .version = version(),
          .places = updatePlaces(),
          .executable = [] { return platform::executablePath(); },
          .restart = [&](const std::filesystem::path& exe) -> Status {
            lock.reset();
            std::vector<std::string> argv{utf8FromPath(exe)};
            argv.insert(argv.end(), args.begin(), args.end());
            auto pid = platform::startDetached(argv, {});
            if (!pid) return pid.error();
            return {};
          },
      },
      updated);
  if (rolledBack) return 0;

  // 13. Test hook for the update hand-over.
  if (const char* fail = std::getenv("LAGWELL_FAIL_AFTER_TAKEOVER"); fail != nullptr && fail == std::string(version())) {
    fatal(fmt::format("LAGWELL_FAIL_AFTER_TAKEOVER: {} stops after taking over (test hook)", version()));
  }

  // 14. The application object.
  static App app;
  app.token = *token;
  app.view = viewToken(*token);
  app.base = "http://" + localName(opt.http, "80");
  app.rtmp = "rtmp://" + localName(opt.rtmp, "1935");
  app.store = store->release();
  app.ctrl = &ctrl;
  app.srv = &srv;
  app.storage = &storage;
  app.noFiles = opt.test;
  static std::unique_ptr<updater> upd = newUpdater(app, opt);
  upd->setUpdated(updated);
  app.upd = upd.get();
  upd->noteRolledBack();
  if (updated) logf("updated to {}", version());
  // The desktop's folder dialog once the shell runs; without one, "cancelled".
  static platform::FolderPicker picker([](std::string_view title) {
    return platform::shell::started() ? platform::shell::pickFolder(title) : std::string();
  });
  app.picker = &picker;

  // 15.
  app.applyStorage();
  handleStopRequests(app);

  // 16. The media tools, unpacked beside the rest of start-up: a taken port
  // or the window needn't wait for tens of megabytes to be decompressed.
  // Whoever asks for a tool meanwhile waits for them.
  relay::toolsPending(true);
  std::thread([] {
    installTools();
    relay::toolsPending(false);
  }).detach();

  // 17. The slate maker draws the delay-screen page through this server.
  slates.Look = [] { return std::string(webFile("slate.html")->sha256); };
  slates.Render = [](int w, int h, const std::filesystem::path& png, const Context& ctx) {
    return relay::Screenshot(app.base + "/" + app.view + "/slate", w, h, png, slates.Dir / "browser", ctx);
  };

  // 18-19. The page and the window.
  const std::string page = app.base + "/" + app.token + "/";
  const std::string title = opt.test ? "Lagwell (test, " + opt.http + ")" : "Lagwell";
  static Window window(page, title, opt.test, localDir() / "webview");
  app.ui = &window;
  // A desktop with a tray, unless this run is a test, a headless one or asked
  // to stay out of sight.
  if (!opt.test && !opt.noOpen) startDesktop(app, window, title, *programDir);

  // 20. The OBS dock page and script.
  app.writeFiles(*programDir);

  // 21-22. HTTP, and its IPv6 twin.
  serveHTTP(app, opt.http, true);
  if (const auto twin = ipv6Twin(opt.http); !twin.empty()) serveHTTP(app, twin, false);

  // 23-24. RTMP, and its IPv6 twin.
  auto rtmp = platform::TcpListener::listen(opt.rtmp);
  if (!rtmp) cantListen(opt.rtmp, rtmp.error());
  auto rtmpListener = std::make_shared<platform::TcpListener>(std::move(*rtmp));
  std::shared_ptr<platform::TcpListener> rtmpTwin;
  if (const auto twin = ipv6Twin(opt.rtmp); !twin.empty()) {
    if (auto l = platform::TcpListener::listen(twin)) rtmpTwin = std::make_shared<platform::TcpListener>(std::move(*l));
  }

  // 25. The daily check, and the files of a finished update removed after a minute.
  std::thread([] { upd->updateLoop(); }).detach();
  std::thread([] { upd->cleanUpdate(); }).detach();

  // 26.
  logf("Lagwell {} running. OBS server: rtmp://{}/<encoder name>", version(), localName(opt.rtmp, "1935"));
  // The log may end up where others can read it (a bug report): the token
  // stays in its file. The terminal is the user's own.
  logf("Control page: {}<token>/, the token is in {}", app.base + "/", utf8FromPath(*programDir / "token"));
  if (platform::stdoutIsTerminal()) std::printf("Control page: %s\n", page.c_str());
  logf("OBS dock (works even while this is closed): {}", app.dockURL);
  logf("OBS script to start this with OBS: {}", app.scriptPath);

  // 27.
  serveRTMP(srv, rtmpListener);
  if (rtmpTwin) serveRTMP(srv, rtmpTwin);

  // 28. The window, unless asked to start in the background.
  bool open = !opt.noOpen && !fromOBS;
  if (opt.first == "lagwell:updated") {
    const char* show = std::getenv("LAGWELL_SHOW");
    open = show != nullptr && std::string(show) == "1";
  }
  platform::unsetEnvironment("LAGWELL_SHOW");
  if (open) window.open("");

  // 29.
  window.run();
}

}  // namespace lagwell::app
