#include "settings/general.h"

#include "base/path.h"
#include "base/text.h"
#include "settings/settings.h"

namespace lagwell::settings {

Status fromJson(const Json& v, GeneralChange& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("json: want an object");
  for (auto st : {json::read(v, "ram_cap_mb", out.ramCapMB), json::read(v, "drive_only", out.driveOnly),
                  json::read(v, "buffer_folder", out.bufferFolder), json::read(v, "window_open", out.windowOpen),
                  json::read(v, "update_check", out.updateCheck), json::read(v, "off_mode", out.offMode),
                  json::read(v, "build_mode", out.buildMode), json::read(v, "rebuild_mode", out.rebuildMode),
                  json::read(v, "speed_change_pct", out.speedChangePct)}) {
    if (!st) return st;
  }
  return {};
}

Json toJson(const General& g) {
  Json j = Json::object();
  j["ram_cap_mb"] = g.ramCapMB;
  j["drive_only"] = g.driveOnly;
  j["buffer_folder"] = g.bufferFolder;
  j["window_open"] = g.windowOpen;
  j["update_check"] = g.updateCheck;
  j["off_mode"] = g.offMode;
  j["build_mode"] = g.buildMode;
  j["rebuild_mode"] = g.rebuildMode;
  j["speed_change_pct"] = g.speedChangePct;
  return j;
}

settings::General Store::general() {
  MutexLock lock(mu_);
  return settings::General{
      .ramCapMB = data_.ramCapMB == 0 ? kDefaultRamCapMB : data_.ramCapMB,
      .driveOnly = data_.driveOnly,
      .bufferFolder = data_.bufferFolder.empty() ? utf8FromPath(bufferFolder_) : data_.bufferFolder,
      .windowOpen = data_.windowOpen,
      .updateCheck = !data_.noUpdateCheck,
      .offMode = offModeLocked(),
      .buildMode = buildModeLocked(),
      .rebuildMode = rebuildModeLocked(),
      .speedChangePct = speedChangePctLocked(),
  };
}

Status Store::applyGeneral(const GeneralChange& change) {
  // Every field is checked before any changes, so a refused request changes nothing.
  if (change.ramCapMB && (*change.ramCapMB < kMinRamCapMB || *change.ramCapMB > kMaxRamCapMB)) {
    return errorf("RAM limit must be between {} MB and {} GB", kMinRamCapMB, kMaxRamCapMB / 1024);
  }
  if (change.offMode && *change.offMode != "cut" && *change.offMode != "catchup" && *change.offMode != "speedup") {
    return Error("off mode must be cut, catchup or speedup");
  }
  if (change.buildMode && *change.buildMode != "screen" && *change.buildMode != "stretch") {
    return Error("build mode must be screen or stretch");
  }
  if (change.rebuildMode && *change.rebuildMode != "screen" && *change.rebuildMode != "stretch" &&
      *change.rebuildMode != "none") {
    return Error("rebuild mode must be screen, stretch or none");
  }
  if (change.speedChangePct &&
      (*change.speedChangePct < kMinSpeedChangePct || *change.speedChangePct > kMaxSpeedChangePct)) {
    return errorf("speed change must be {} to {} %", kMinSpeedChangePct, kMaxSpeedChangePct);
  }
  std::optional<std::string> folder;
  if (change.bufferFolder) {
    folder = std::string(trimSpace(*change.bufferFolder));
    if (!folder->empty() && !pathFromUtf8(*folder).is_absolute())
      return Error("pick a full folder path, e.g. D:\\Lagwell");
  }

  MutexLock lock(mu_);
  if (change.ramCapMB) data_.ramCapMB = *change.ramCapMB;
  if (change.driveOnly) data_.driveOnly = *change.driveOnly;
  if (change.windowOpen) data_.windowOpen = *change.windowOpen;
  if (change.updateCheck) data_.noUpdateCheck = !*change.updateCheck;
  if (change.offMode) data_.offMode = *change.offMode == "cut" ? "" : *change.offMode;
  if (change.buildMode) data_.buildMode = *change.buildMode == "screen" ? "" : *change.buildMode;
  if (change.rebuildMode) data_.rebuildMode = *change.rebuildMode == "screen" ? "" : *change.rebuildMode;
  if (change.speedChangePct) data_.speedChangePct = *change.speedChangePct;
  if (folder) data_.bufferFolder = *folder;
  return saveLocked();
}

std::string Store::offModeLocked() { return data_.offMode.empty() ? "cut" : data_.offMode; }
std::string Store::buildModeLocked() { return data_.buildMode.empty() ? "screen" : data_.buildMode; }
std::string Store::rebuildModeLocked() { return data_.rebuildMode.empty() ? "screen" : data_.rebuildMode; }
int64_t Store::speedChangePctLocked() {
  return data_.speedChangePct == 0 ? kDefaultSpeedChangePct : data_.speedChangePct;
}

std::string Store::offMode() {
  MutexLock lock(mu_);
  return offModeLocked();
}

std::string Store::buildMode() {
  MutexLock lock(mu_);
  return buildModeLocked();
}

std::string Store::rebuildMode() {
  MutexLock lock(mu_);
  return rebuildModeLocked();
}

double Store::speedChange() {
  MutexLock lock(mu_);
  return static_cast<double>(speedChangePctLocked()) / 100;
}

Duration Store::delayLength() {
  MutexLock lock(mu_);
  return std::chrono::seconds(data_.delayS);
}

Status Store::setDelayLength(Duration d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  MutexLock lock(mu_);
  if (secs == data_.delayS) return {};
  data_.delayS = secs;
  return saveLocked();
}

std::string Store::skippedVersion() {
  MutexLock lock(mu_);
  return data_.skippedVersion;
}

Status Store::skipVersion(std::string_view version) {
  MutexLock lock(mu_);
  data_.skippedVersion = std::string(version);
  return saveLocked();
}

}  // namespace lagwell::settings
