#include "app/update.h"

#include "update/version.h"

#ifndef LAGWELL_RELEASE_HOST
#define LAGWELL_RELEASE_HOST "lagwell.app"
#endif

namespace lagwell::app {

std::string_view releaseHost() { return LAGWELL_RELEASE_HOST; }

namespace {
struct LiveCategory : std::error_category {
  const char* name() const noexcept override { return "lagwell.update"; }
  std::string message(int) const override { return "turn the delay off and end the stream first"; }
};
}  // namespace

std::error_code errLive() {
  static const LiveCategory category;
  return {1, category};
}

updater::updater(std::string version) : version_(std::move(version)) {}

bool updater::isRelease() const { return update::ParseVersion(version_).has_value(); }

void updater::setUpdated(bool v) {
  std::lock_guard lock(mu_);
  updated_ = v;
}

std::string updater::available(std::string_view skipped) {
  std::lock_guard lock(mu_);
  if (!latest_ || latest_->version == skipped) return "";
  return latest_->version;
}

json::Json updater::updateState(std::string_view skipped) {
  std::lock_guard lock(mu_);
  json::Json s{{"version", version_},
               {"busy", busy_},
               {"failed", failed_},
               {"updated", updated_},
               {"page", "https://" + std::string(releaseHost()) + "/lagwell"}};
  if (busy_) {
    s["got"] = got_.load();
    s["size"] = size_;
  }
  if (latest_ && latest_->version != skipped) s["available"] = {{"version", latest_->version}, {"notes", latest_->notes}};
  return s;
}

Status updater::checkUpdate() {
  if (!isRelease()) return Error("this is a dev build");
  return Error("update check: this build has no release manifest");
}

Status updater::install() {
  std::lock_guard lock(mu_);
  if (busy_ || !latest_) return Error("no update to install");
  return Error("no update to install");
}

bool updater::handoffHere(std::string_view, int64_t) { return false; }

}  // namespace lagwell::app
