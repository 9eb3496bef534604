/*
 * Looks for newer signed-off releases, remembers one, and replaces the running executable with it
 * in a way that can be undone. checkUpdate() fills latest_, the state methods report it, and
 * install() copies it and runs the long work in doInstall() with mu_ released. That work swaps the
 * file, writes the pending record, starts the new copy and waits on a Handover queue, which
 * handoffHere() feeds from another thread. A failure after the swap goes through one undo path;
 * after success busy_ stays set, as this process is about to close.
 */
#include "update/updater.h"

#include "update/package.h"

#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "update/download.h"
#include "update/rollback.h"
#include "update/swap.h"
#include "update/version.h"

namespace lagwell::update {
namespace {

struct LiveCategory : std::error_category {
  const char* name() const noexcept override { return "lagwell.update"; }
  std::string message(int) const override { return "turn the delay off and end the stream first"; }
};

}  // namespace

std::error_code errLive() {
  // Error categories compare by address, so there has to be one shared instance for is(errLive())
  // to match.
  static const LiveCategory category;
  return {1, category};
}

Updater::Updater(Host h) : h_(std::move(h)) {}

bool Updater::isRelease() const { return parseVersion(h_.version).has_value(); }

void Updater::setUpdated(bool v) {
  MutexLock lock(mu_);
  updated_ = v;
}

void Updater::updateLoop(const Context& ctx) {
  if (!isRelease() || h_.packaged) return;
  // waitFor() answers true when ctx has ended, which stops the loop during the first wait as well
  // as the daily one.
  if (ctx.waitFor(h_.first)) return;
  for (;;) {
    // Asked anew in each round, so the option takes effect without a restart; with no callback
    // set, checking is on.
    if (!h_.updateCheck || h_.updateCheck()) (void)checkUpdate();
    if (ctx.waitFor(std::chrono::hours(24))) return;
  }
}

Status Updater::checkUpdate() {
  auto r = fetchRelease(h_.from);
  Status st = r ? checkRelease(h_.keys, h_.host, *r) : Status(r.error());
  if (!st) {
    logf("update check: {}", st.error().message());
    return st;
  }
  MutexLock lock(mu_);
  // An install is working from latest_, so a check that finishes meanwhile leaves it alone.
  if (busy_) return {};
  if (newer(r->version, h_.version)) {
    // Logged once per version: the next daily check that finds the same release stays quiet.
    if (!latest_ || latest_->version != r->version)
      logf("update check: {} is out (this is {})", r->version, h_.version);
    latest_ = *r;
  } else {
    latest_.reset();
  }
  return {};
}

json::Json Updater::updateState(std::string_view skipped) {
  MutexLock lock(mu_);
  json::Json s{{"version", h_.version}, {"busy", busy_}, {"failed", failed_}, {"updated", updated_}, {"page", h_.page}};
  if (h_.packaged) s["packaged"] = std::string(kPackagedText);
  if (busy_) {
    // The download advances got_ without taking mu_, which is why it is atomic while size_ is
    // guarded.
    s["got"] = got_.load();
    s["size"] = size_;
  }
  if (latest_ && latest_->version != skipped)
    s["available"] = {{"version", latest_->version}, {"notes", latest_->notes}};
  return s;
}

std::string Updater::available(std::string_view skipped) {
  MutexLock lock(mu_);
  if (!latest_ || latest_->version == skipped) return "";
  return latest_->version;
}

Status Updater::install() {
  Release r;
  {
    MutexLock lock(mu_);
    // Testing and setting busy_ under one lock lets a single install through when two requests
    // come together.
    if (busy_ || !latest_) return Error("no update to install");
    busy_ = true;
    failed_.clear();
    size_ = latest_->size;
    got_ = 0;
    r = *latest_;
  }
  Status st = doInstall(r);
  if (!st) {
    MutexLock lock(mu_);
    busy_ = false;
    // A refusal because of a live stream keeps the release on offer and failed_ empty. Other
    // errors are shown and drop the release until a check finds it again.
    if (!st.error().is(errLive())) {
      failed_ = st.error().message();
      latest_.reset();
    }
  }
  return st;
}

Status Updater::doInstall(const Release& r) {
  auto exe = h_.executable();
  if (!exe) return exe.error();
  if (auto st = checkRelease(h_.keys, h_.host, r); !st) return st;
  auto downloaded = download(h_.places.folder, got_, r);
  if (!downloaded) return downloaded.error();

  // A copy of the settings as they were, for a rollback.
  if (auto st = h_.saveSettings(); !st) {
    return Error::withCause(fmt::format("can't save your settings first: {}", st.error().message()), st.error());
  }
  auto bytes = platform::readFile(h_.settingsPath);
  if (!bytes) {
    return Error::withCause(fmt::format("can't read your settings: {}", bytes.error().message()), bytes.error());
  }
  const fs::path backup =
      h_.settingsPath.parent_path() /
      ("settings.backup-update-" + platform::backupStamp(std::chrono::system_clock::now()) + ".json");
  if (auto st = platform::writeFile(backup, *bytes, platform::FileMode::Private); !st) {
    return Error::withCause(fmt::format("can't keep a copy of your settings: {}", st.error().message()), st.error());
  }
  // Asked as late as possible before the swap, since the download may have taken long enough for a
  // stream to start.
  if (h_.live()) return Error(errLive().message(), errLive());

  auto undo = swapExecutable(*exe, *downloaded, r.sha256);
  if (!undo) return undo.error();
  // Takes the install back in order: old executable, pending record, settings. Trouble on the way
  // doesn't replace the reason passed in, which is what the caller gets.
  auto undone = [&](Error why) -> Status {
    if (auto st = (*undo)(); !st) {
      logf("update: can't put the old exe back: {} (it's {})", st.error().message(), utf8FromPath(oldPath(*exe)));
    }
    std::error_code ec;
    fs::remove(h_.places.pending(), ec);
    (void)h_.saveSettings();
    logf("update to {} undone: {}", r.version, why.message());
    return why;
  };

  const Pending p{r.version, h_.version, utf8FromPath(h_.settingsPath), utf8FromPath(backup), 0};
  if (auto st = writePending(h_.places.pending(), p); !st) {
    return undone(Error::withCause(
        fmt::format("can't write {}: {}", utf8FromPath(h_.places.pending()), st.error().message()), st.error()));
  }

  // Published before the new copy starts, so that even a very quick handoff finds the queue.
  auto queue = std::make_shared<Handover>();
  {
    MutexLock lock(mu_);
    waiting_ = queue;
  }
  struct Withdraw {
    Updater* u;
    std::shared_ptr<Handover> q;
    // Runs on each way out of doInstall(), after undone() has finished: later handoffs find no
    // queue.
    ~Withdraw() {
      {
        MutexLock lock(u->mu_);
        u->waiting_.reset();
      }
      q->close();
    }
  } withdraw{this, queue};

  std::vector<std::string> argv{utf8FromPath(*exe)};
  argv.insert(argv.end(), h_.args.begin(), h_.args.end());
  argv.push_back("lagwell:updated");
  auto pid = h_.start(argv, {{"LAGWELL_SHOW", h_.windowOpen && h_.windowOpen() ? "1" : "0"}});
  if (!pid) {
    return undone(
        Error::withCause(fmt::format("the new version didn't start: {}", pid.error().message()), pid.error()));
  }
  // Reaps the new process whenever it ends, and tells the install if it is still waiting.
  std::thread([wait = h_.wait, queue, child = *pid] { queue->ended(wait(child)); }).detach();

  const auto deadline = std::chrono::steady_clock::now() + h_.answerWithin;
  for (;;) {
    auto e = queue->next(deadline);
    if (!e) return undone(errorf("the new version didn't answer in {} s", h_.answerWithin.count()));
    if (e->ended) return undone(errorf("the new version closed at start ({})", *e->ended));
    const Handoff& req = *e->request;
    // Both must match: the version just installed and the process just started. Another copy that
    // happens to report is turned down.
    if (req.version != r.version || req.pid != *pid) {
      queue->reply(false);
      return undone(errorf("the new copy reported version {}", req.version));
    }
    // The stream may have started while the new copy was loading; this process then stays.
    if (h_.live()) {
      queue->reply(false);
      return undone(Error(fmt::format("{} (the update was undone)", errLive().message()), errLive()));
    }
    queue->reply(true);
    logf("update: {} took over, closing {}", r.version, h_.version);
    return {};
  }
}

bool Updater::handoffHere(std::string_view version, int64_t pid) {
  std::shared_ptr<Handover> q;
  {
    MutexLock lock(mu_);
    q = waiting_;
  }
  if (!q) return false;
  // Offered without mu_, which the install needs to withdraw the queue; the copied pointer keeps
  // the queue alive meanwhile.
  return q->offer(Handoff{std::string(version), pid}, std::chrono::seconds(5));
}

void Updater::noteRolledBack() {
  auto version = takeRolledBack(h_.places);
  if (!version) return;
  {
    MutexLock lock(mu_);
    failed_ = *version + " stopped right after the update";
  }
  // Called with mu_ released, so the callback is free to ask the updater for its state.
  if (h_.skip) h_.skip(*version);
}

void Updater::cleanUpdate(const Context& ctx) {
  if (ctx.waitFor(std::chrono::seconds(60))) return;
  {
    MutexLock lock(mu_);
    // The files below belong to a running install, which may still need the old executable for its
    // undo.
    if (busy_) return;
  }
  std::error_code ec;
  if (auto exe = h_.executable()) {
    for (const auto& p : {oldPath(*exe), newPath(*exe), failedPath(*exe)}) fs::remove(p, ec);
  }
  fs::remove_all(h_.places.folder, ec);
}

}  // namespace lagwell::update
