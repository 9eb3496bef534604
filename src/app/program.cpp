#include "app/program.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "app/desktop.h"
#include "app/embedded.h"
#include "app/http_server.h"
#include "app/launcher.h"
#include "app/options.h"
#include "app/output_requests.h"
#include "app/timings.h"
#include "app/tokens.h"
#include "app/update.h"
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
#include "relay/storage.h"
#include "settings/settings.h"
#include "slate/slate.h"
#include "tools/screenshot.h"
#include "tools/tools.h"
#include "update/handoff.h"
#include "update/rollback.h"

namespace lagwell::app {

Program::Program(std::vector<std::string> args) : args_(std::move(args)), hooks_(readTestHooks()) {}

// Never destroyed while threads run: stop() ends the process first.
Program::~Program() = default;

int Program::run() {
  // Started by OBS, this process holds whatever OBS left open for its
  // children (its RTMP connection among them): keeping OBS's connection open
  // would keep its stream alive after OBS is gone. First of all, before
  // anything here opens a descriptor of its own.
  if (std::any_of(args_.begin(), args_.end(), [](const std::string& a) { return a.rfind("lagwell:", 0) == 0; })) {
    platform::closeInheritedDescriptors();
  }
  // Every thread leaves stop requests to the one that ends the process in
  // order (what is set here is inherited by the threads started below).
  platform::prepareStopRequests();

  if (auto end = readCommandLine()) return *end;
  if (auto end = openProgramFolder()) return *end;
  openSettings();
  buildRelay();
  if (auto end = becomeTheRunningCopy()) return *end;
  startLog();
  if (auto end = rollBackBrokenUpdate()) return *end;
  buildApp();
  unpackTools();
  listen();
  openDesktop();
  serve();
  announce();
  showWindow();
}

std::optional<int> Program::readCommandLine() {
  auto cl = parseCommandLine(args_);
  if (cl.outcome != FlagSet::Outcome::Parsed) {
    std::fputs(cl.usage.c_str(), stderr);
    return cl.outcome == FlagSet::Outcome::Help ? 0 : 2;
  }
  opt_ = std::move(cl.options);
  fromOBS_ = opt_.first.rfind("lagwell:", 0) == 0;
  updated_ = opt_.first == "lagwell:updated";
  return std::nullopt;
}

// The program folder (the older release's moved over once), the control
// token, and the requests for the running copy: they need no settings, so a
// damaged file never stands in the way of closing Lagwell.
std::optional<int> Program::openProgramFolder() {
  auto dir = platform::programDir();
  if (!dir) fail(dir.error().message());
  programDir_ = *dir;
  if (auto oldDir = platform::oldProgramDir()) migrateOldFolder(*oldDir, programDir_);
  // It holds the token, the keys and the log: the user's alone, whatever
  // mode it was made with.
  if (auto st = platform::makePrivateDir(programDir_); !st) fail(st.error().message());

  auto token = loadOrMakeToken(programDir_);
  if (!token) fail(fmt::format("can't create the control token: {}", token.error().message()));
  token_ = *token;
  if (opt_.first == "lagwell:quit" || opt_.first == "lagwell:close") {
    quitRunning(opt_.http, token_, opt_.first == "lagwell:quit");
    return 0;
  }
  return std::nullopt;
}

void Program::openSettings() {
  const auto path = programDir_ / (opt_.test ? "settings-test.json" : "settings.json");
  auto store = settings::Store::open(path);
  if (!store) settingsFailed(path, store.error());
  store_ = std::move(*store);
}

// The delay controller, the buffer storage, the delay-screen clips and the
// relay server; none of them runs yet.
void Program::buildRelay() {
  ctrl_ = std::make_unique<relay::Controller>(startDelay(opt_, store_->delayLength()));
  storage_ = std::make_unique<relay::Storage>();
  storage_->configure(0, false, store_->defaultFolder());
  slates_ = std::make_unique<relay::SlateMaker>();
  slates_->dir = programDir_ / "slates";
  // The clips draw the delay-screen page through this program's own server.
  slates_->design = [] { return std::string(webFile("slate.html")->sha256); };
  slates_->render = [this](int w, int h, const std::filesystem::path& png, const Context& ctx) {
    return relay::takeScreenshot(app_.base + "/" + app_.view + "/slate", w, h, png, slates_->dir / "browser", ctx);
  };
  settings::Store& st = *store_;
  srv_ = std::make_unique<relay::Server>(relay::Server::Options{
      .ctrl = ctrl_.get(),
      .storage = storage_.get(),
      .outputs = outputsCallback(st, opt_.targets),
      .inspectOnly = opt_.inspect,
      .bandwidthTest = opt_.bandwidthTest,
      .obsTest = [&st] { return st.obsTwitchTest(); },
      .onLayout = layoutCallback(st),
      .slates = opt_.inspect ? nullptr : slates_.get(),
  });
  if (opt_.inspect) logLine("INSPECT MODE: nothing is sent to any platform");
}

// One copy per user: its HTTP answer first, then the lock (outside a test
// run, so a test copy on its own address can run beside the real one). A
// copy started by an update takes over from the one that installed it.
std::optional<int> Program::becomeTheRunningCopy() {
  if (updated_) {
    if (hooks_.failHandoff) exitWith(1);
    const bool mine = update::takeOver(update::TakeOverHost{
        .address = opt_.http,
        .token = token_,
        .version = version(),
        .running = [this] { return pingRunning(opt_.http); },
        .holdLock = [this]() -> bool {
          if (opt_.test || lock_ != nullptr) return true;
          auto taken = platform::InstanceLock::tryAcquire(programDir_ / platform::kLockFileName);
          if (taken && *taken != nullptr) lock_ = std::move(*taken);
          return lock_ != nullptr;
        },
    });
    return mine ? std::nullopt : std::optional<int>(0);
  }
  bool running = pingRunning(opt_.http);
  if (!running && !opt_.test) {
    auto taken = platform::InstanceLock::tryAcquire(programDir_ / platform::kLockFileName);
    if (!taken) fail(taken.error().message());
    lock_ = std::move(*taken);
    running = lock_ == nullptr;
  }
  if (running) {
    logLine("Lagwell is already running.");
    if (!fromOBS_ && !opt_.noOpen) showRunning(opt_.http, token_);
    return 0;
  }
  return std::nullopt;
}

void Program::startLog() {
  // Every connection holds a descriptor: a flood of them must not leave the
  // stream's own sockets and files without.
  const auto fileLimit = platform::raiseOpenFileLimit();
  platform::setupLogging(programDir_ / "lagwell.log", store_->general().windowOpen && !opt_.test);
  if (!fileLimit) {
    logf("open-file limit: {}", fileLimit.error().message());
  } else if (fileLimit->now != fileLimit->before) {
    logf("open-file limit raised from {} to {}", fileLimit->before, fileLimit->now);
  }
}

// A new version that stopped within its first minute is rolled back before
// anything else, and the previous one started in its place.
std::optional<int> Program::rollBackBrokenUpdate() {
  const bool rolledBack = update::rollbackIfBroken(update::RollbackHost{
                                                       .version = version(),
                                                       .places = updatePlaces(),
                                                       .executable = [] { return platform::executablePath(); },
                                                       .restart = [this](const std::filesystem::path& exe) -> Status {
                                                         lock_.reset();
                                                         std::vector<std::string> argv{utf8FromPath(exe)};
                                                         argv.insert(argv.end(), args_.begin(), args_.end());
                                                         auto pid = platform::startDetached(argv, {});
                                                         if (!pid) return pid.error();
                                                         return {};
                                                       },
                                                   },
                                                   updated_);
  if (rolledBack) return 0;
  if (!hooks_.failAfterTakeover.empty() && hooks_.failAfterTakeover == version()) {
    fail(fmt::format("LAGWELL_FAIL_AFTER_TAKEOVER: {} stops after taking over (test hook)", version()));
  }
  return std::nullopt;
}

void Program::buildApp() {
  app_.token = token_;
  app_.view = viewToken(token_);
  app_.base = "http://" + localName(opt_.http, "80");
  app_.rtmp = "rtmp://" + localName(opt_.rtmp, "1935");
  app_.store = store_.get();
  app_.ctrl = ctrl_.get();
  app_.srv = srv_.get();
  app_.storage = storage_.get();
  app_.testRun = opt_.test;
  app_.tasks = &tasks_;
  app_.end = [this](std::string_view why, int status) { stop(why, status); };
  auto upd = newUpdater(app_, opt_, hooks_);
  if (!upd) fail(upd.error().message());
  upd_ = std::move(*upd);
  upd_->setUpdated(updated_);
  app_.upd = upd_.get();
  upd_->noteRolledBack();
  if (updated_) logf("updated to {}", version());
  // The desktop's folder dialog once the shell runs; without one, "cancelled".
  picker_ = std::make_unique<platform::FolderPicker>([](std::string_view title) {
    return platform::shell::started() ? platform::shell::pickFolder(title) : std::string();
  });
  app_.picker = picker_.get();
  app_.applyStorage();

  started_ = true;
  // A request to stop (Ctrl-C, SIGTERM) ends the process in order; a second
  // one ends it at once.
  platform::handleStopRequests([this](const std::string& why) { stop(why, 0); },
                               [](int status) {
                                 logf("Lagwell ends at once (second signal)");
                                 platform::exitNow(status);
                               });
}

// The media tools, unpacked beside the rest of start-up: a taken port or the
// window needn't wait for tens of megabytes to be decompressed. Whoever asks
// for a tool meanwhile waits for them. Without them the ones on the search
// path serve.
void Program::unpackTools() {
  relay::toolsPending(true);
  tasks_.start("media tools", [](const Context& ctx) {
    const std::string fallback = "ffmpeg and ffprobe on the search path are used if there are any";
    if (auto cache = platform::cacheDir(); !cache) {
      logf("media tools: no cache folder known; {}", fallback);
    } else if (auto t = relay::installTools(*cache / "Lagwell" / "bin"); !t) {
      logf("media tools: {}; {}", t.error().message(), fallback);
    } else {
      relay::setTools(*t);
    }
    relay::toolsPending(false);
    // Which ffmpeg is used, and its version.
    const std::string path = relay::toolPath("ffmpeg");
    auto p = relay::command(ctx.child(std::chrono::steady_clock::now() + std::chrono::seconds(10)), "ffmpeg",
                            {"-hide_banner", "-version"});
    Status st = p ? (*p)->wait() : p.error();
    if (!st) {
      if (!ctx.done()) logf("ffmpeg: {} can't run: {}", path, st.error().message());
      return;
    }
    const std::string out = (*p)->output();
    logf("ffmpeg: {} ({})", path, out.substr(0, out.find('\n')));
  });
}

// The window and, unless this run is a test, a headless one or asked to stay
// out of sight, a desktop with a tray; then the OBS dock page and script.
void Program::openDesktop() {
  const std::string title = opt_.test ? "Lagwell (test, " + opt_.http + ")" : "Lagwell";
  window_ = std::make_unique<Window>(app_.base + "/" + app_.token + "/", title, opt_.test, localDir() / "webview");
  app_.ui = window_.get();
  if (!opt_.test && (!opt_.noOpen || platform::shell::kTrayWithoutWindow)) {
    startDesktop(app_, *window_, title, programDir_);
  }
  app_.writeFiles(programDir_);
}

// HTTP and RTMP, each with its IPv6 twin, bound before the desktop starts:
// a taken port is said before a tray icon shows, and before the first
// connection is taken.
void Program::listen() {
  listenHTTP(opt_.http, true);
  if (const auto twin = ipv6Twin(opt_.http); !twin.empty()) listenHTTP(twin, false);

  auto rtmp = platform::TcpListener::listen(opt_.rtmp);
  if (!rtmp) cantListen("rtmp", opt_.rtmp, rtmp.error());
  listeners_.push_back(std::make_shared<platform::TcpListener>(std::move(*rtmp)));
  if (const auto twin = ipv6Twin(opt_.rtmp); !twin.empty()) {
    if (auto l = platform::TcpListener::listen(twin))
      listeners_.push_back(std::make_shared<platform::TcpListener>(std::move(*l)));
  }
}

// HTTP served, and the updater's daily check and clean-up.
void Program::serve() {
  for (const auto& l : http_) serveHTTP(l);
  tasks_.start("update check", [this](const Context& ctx) { upd_->updateLoop(ctx); });
  tasks_.start("update clean-up", [this](const Context& ctx) { upd_->cleanUpdate(ctx); });
}

void Program::announce() {
  logf("Lagwell {} running. OBS server: rtmp://{}/<encoder name>", version(), localName(opt_.rtmp, "1935"));
  // The log may end up where others can read it (a bug report): the token
  // stays in its file. The terminal is the user's own.
  logf("Control page: {}<token>/, the token is in {}", app_.base + "/", utf8FromPath(programDir_ / "token"));
  if (platform::stdoutIsTerminal()) std::printf("Control page: %s/%s/\n", app_.base.c_str(), app_.token.c_str());
  logf("OBS dock (works even while this is closed): {}", app_.dockURL);
  logf("OBS script to start this with OBS: {}", app_.scriptPath);
  for (const auto& l : listeners_) serveRTMP(l);
}

// The window, unless asked to start in the background, and then the main
// thread's loop for good.
void Program::showWindow() {
  bool open = !opt_.noOpen && !fromOBS_;
  // After an update, the window shows again if the old copy's was open.
  if (updated_) open = platform::environmentVariable("LAGWELL_SHOW") == "1";
  platform::unsetEnvironment("LAGWELL_SHOW");
  if (open) window_->open("");
  window_->run();
}

void Program::listenHTTP(const std::string& address, bool required) {
  auto server = HttpServer::listen(address, app_);
  if (!server) {
    if (required) cantListen("http", address, server.error());
    return;
  }
  http_.push_back({address, std::move(*server)});
}

void Program::serveHTTP(const HttpListener& l) {
  tasks_.start("http " + l.address, [this, server = l.server, address = l.address](const Context& ctx) {
    auto st = server->serve();
    if (ctx.done()) return;
    stop(st ? fmt::format("http server on {} stopped", address) : st.error().message(), 1);
  });
}

void Program::serveRTMP(std::shared_ptr<platform::TcpListener> listener) {
  tasks_.start("rtmp " + listener->address(), [this, listener](const Context& ctx) {
    auto st = srv_->serve(*listener);
    if (ctx.done()) return;
    stop(st ? fmt::format("rtmp server on {} stopped", listener->address()) : st.error().message(), 1);
  });
}

void Program::stop(std::string_view why, int status) {
  if (stopping_.exchange(true)) {
    tasks_.leave();
    platform::waitForever();
  }
  const auto until = std::chrono::steady_clock::now() + kShutdownBudget;
  logf("Lagwell stops ({})", why);
  // Tasks that see their context end from here on are being stopped, not failing.
  tasks_.context().cancel();
  if (srv_ != nullptr && !srv_->shutdown(kShutdownBudget)) logLine("Lagwell stops with outputs still ending");
  // Nothing new comes in; the tasks serving it return.
  for (const auto& l : http_) l.server->stop();
  for (const auto& l : listeners_) l->close();
  const auto running = tasks_.stop(until);
  if (!running.empty()) logf("Lagwell stops with {} still running", fmt::join(running, ", "));
  platform::shell::removeTray();
  exitWith(status);
}

void Program::fail(std::string_view line) {
  if (started_) stop(line, 1);
  logLine(line);
  exitWith(1);
}

void Program::cantStart(std::string_view dialogText, std::string_view logText) {
  // Where the desktop would have started, it starts for the dialog alone.
  if (!opt_.test && (!opt_.noOpen || platform::shell::kTrayWithoutWindow)) (void)platform::shell::start();
  platform::messageBox("Lagwell can't start", dialogText, platform::kMessageBoxError);
  fail(logText);
}

// An address that can't be listened on, in words the user can act on.
void Program::cantListen(std::string_view option, std::string_view address, const Error& why) {
  const std::string& reason = why.message();
  const std::string_view port = address.substr(address.rfind(':') + 1);
  if (why.is(std::errc::address_in_use)) {
    cantStart(fmt::format("Port {} is taken by another program. Close it, or start Lagwell with another port "
                          "(-{} {}:<port>).",
                          port, option, address.substr(0, address.rfind(':'))),
              fmt::format("can't listen on {}: port {} is taken by another program ({})", address, port, reason));
  }
  std::string dialog = fmt::format("Can't listen on {}: {}", address, reason);
  if (why.is(std::errc::address_not_available)) {
    dialog = fmt::format("{} isn't an address of this computer: {}", address, reason);
  } else if (why.is(std::errc::permission_denied)) {
    dialog = fmt::format("Port {} needs rights Lagwell doesn't have: pick a port above 1023: {}", address, reason);
  }
  cantStart(dialog, fmt::format("can't listen on {}: {}", address, reason));
}

// The settings file can't be read: said on the terminal, in the log and, on a
// desktop, in a dialog, with what the user can do about it.
void Program::settingsFailed(const std::filesystem::path& path, const Error& why) {
  platform::setupLogging(programDir_ / "lagwell.log", true);
  std::string text = why.message();
  if (why.is(settings::kDamaged)) text += "\n" + settings::damagedHint(path);
  if (!opt_.test && !opt_.noOpen && platform::shell::start()) {
    platform::messageBox("Lagwell can't start", text, platform::kMessageBoxError);
  }
  fail(text);
}

// The one place the process ends once it runs.
void Program::exitWith(int status) { platform::exitNow(status); }

}  // namespace lagwell::app
