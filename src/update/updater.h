// The update flow of the running program: the daily check, the state the
// dashboard shows, and the install that swaps the executable while nothing
// is live, starts the new copy and hands over to it, or undoes it all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include "base/mutex.h"

#include "base/cancel.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "update/handoff.h"
#include "update/manifest.h"
#include "update/pending.h"

namespace lagwell::update {

namespace fs = std::filesystem;

// The install was refused because something is live; an error carrying it
// (is()) says so.
std::error_code errLive();

// What the updater needs of the program around it.
struct Host {
  std::string version;    // this program's own
  std::string from;       // manifest address
  std::string host;       // host download addresses must belong to; empty: any
  std::string page;       // release page address
  bool builtIn = true;    // from is the built-in manifest address
  bool packaged = false;  // a package manager installed this program
  std::chrono::milliseconds first{5000};
  Keys keys;
  Places places;
  fs::path settingsPath;
  std::vector<std::string> args;  // option arguments of this process's command line

  std::function<bool()> live;
  std::function<Status()> saveSettings;
  std::function<bool()> updateCheck;  // the general option
  std::function<void(std::string_view version)> skip;
  std::function<bool()> windowOpen;
  std::function<Result<fs::path>()> executable;
  // Starts a program that outlives this one; env is added to ours.
  std::function<Result<int64_t>(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env)>
      start;
  // Waits for a process that start() made; how it ended ("exit status 1").
  std::function<std::string(int64_t pid)> wait;
  std::chrono::seconds answerWithin{60};
};

class Updater {
 public:
  explicit Updater(Host h);

  // Checks daily until ctx ends; a development build, or one a package
  // manager installed, returns at once.
  void updateLoop(const Context& ctx);
  Status checkUpdate();
  // "version", "busy", "failed", "updated", "page", "got"/"size" while busy,
  // "available" when a release is known and isn't the skipped one.
  json::Json updateState(std::string_view skipped);
  // The version of an installable release, or empty.
  std::string available(std::string_view skipped);
  Status install();
  bool handoffHere(std::string_view version, int64_t pid);
  // Notes a rollback that the previous start made, and skips that release.
  void noteRolledBack();
  // A minute after start, with no install under way: the update is final
  // (nothing is removed when ctx ends first).
  void cleanUpdate(const Context& ctx);

  bool isRelease() const;
  bool packaged() const { return h_.packaged; }
  bool builtInManifest() const { return h_.builtIn; }
  void setUpdated(bool v);
  const Host& host() const { return h_; }

 private:
  Status doInstall(const Release& r);

  const Host h_;

  Mutex mu_;
  std::optional<Release> latest_ GUARDED_BY(mu_);
  std::string failed_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool updated_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Handover> waiting_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> got_{0};
};

}  // namespace lagwell::update
