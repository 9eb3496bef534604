#include "settings/settings.h"

#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/local_time.h"
#include "settings/migrate.h"

namespace lagwell::settings {
namespace {

Options withDefaults(const fs::path& path, Options opts) {
  if (!opts.keys) opts.keys = platform::userKeyProtector(path.parent_path());
  if (!opts.clock) opts.clock = [] { return std::chrono::system_clock::now(); };
  if (!opts.bufferFolder) {
    const auto cache = platform::cacheDir();
    opts.bufferFolder = (cache ? *cache : platform::tempDir()) / "Lagwell" / "buffer";
  }
  if (!opts.recordFolder) {
    const auto videos = platform::videosDir();
    opts.recordFolder = videos ? *videos / "Lagwell" : platform::tempDir() / "Lagwell";
  }
  if (!opts.obsFolder) {
    // Without a configuration folder there is no OBS to ask: the test answers no.
    const auto config = platform::configDir();
    opts.obsFolder = config ? *config / "obs-studio" : fs::path();
  }
  if (!opts.rename) {
    opts.rename = [](const fs::path& from, const fs::path& to) {
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
  }
  return opts;
}

// Newlines are skipped as a lenient reader does: a hand-edited file may wrap
// the text.
Result<std::string> decodeWrappedBase64(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  return decodeBase64(in);
}

// Stored values the program would not take through the API are brought
// into its ranges; each correction is returned as a line for the log.
std::vector<std::string> clampStored(RecordsFile& d) {
  std::vector<std::string> notes;
  const auto clamp = [&](std::string_view key, int64_t& value, int64_t lo, int64_t hi, std::string_view unit) {
    if (value == 0 || (value >= lo && value <= hi)) return;  // 0: not set
    const int64_t used = std::clamp(value, lo, hi);
    notes.push_back(fmt::format("settings: the stored {} of {} is outside {} to {} {}: {} is used", key, value, lo, hi,
                                unit, used));
    value = used;
  };
  clamp("delay_s", d.delayS, kMinDelayS, kMaxDelayS, "seconds");
  clamp("ram_cap_mb", d.ramCapMB, kMinRamCapMB, kMaxRamCapMB, "MB");
  clamp("speed_change_pct", d.speedChangePct, kMinSpeedChangePct, kMaxSpeedChangePct, "%");
  if (!d.offMode.empty() && d.offMode != "catchup" && d.offMode != "cut" && d.offMode != "speedup") {
    notes.push_back(
        fmt::format("settings: the stored off_mode {} is not cut, catchup or speedup: cut is used", quote(d.offMode)));
    d.offMode.clear();
  }
  if (!d.rebuildMode.empty() && d.rebuildMode != "screen" && d.rebuildMode != "stretch" && d.rebuildMode != "none") {
    notes.push_back(fmt::format("settings: the stored rebuild_mode {} is not screen, stretch or none: screen is used",
                                quote(d.rebuildMode)));
    d.rebuildMode.clear();
  }
  if (!d.buildMode.empty() && d.buildMode != "screen" && d.buildMode != "stretch") {
    notes.push_back(fmt::format("settings: the stored build_mode {} is neither screen nor stretch: screen is used",
                                quote(d.buildMode)));
    d.buildMode.clear();
  }
  if (!d.bufferFolder.empty() && !pathFromUtf8(d.bufferFolder).is_absolute()) {
    notes.push_back(
        fmt::format("settings: the stored buffer_folder {} is not a full folder path: the default folder is used",
                    quote(d.bufferFolder)));
    d.bufferFolder.clear();
  }
  return notes;
}

// Whether text reads as a settings file, in either layout.
bool readable(std::string_view text) {
  auto doc = json::parseWhole(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return false;
  int64_t version = 0;
  if (!json::read(*doc, "v", version)) return false;
  if (version >= kLayoutVersion) {
    RecordsFile d = defaults();
    return decode(*doc, d).ok();
  }
  return migrate(*doc).ok();
}

}  // namespace

std::string damagedHint(const fs::path& path) {
  // Backups are named after the file: "settings.backup-...json".
  const std::string prefix = utf8FromPath(pathFromUtf8(platform::withoutExtension(path)).filename()) + ".backup-";
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> backups;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!startsWith(name, prefix) || entry.path().extension() != ".json") continue;
    std::error_code timeError;
    const auto written = entry.last_write_time(timeError);
    if (!timeError) backups.emplace_back(written, entry.path());
  }
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (const auto& [written, backup] : backups) {
    auto text = platform::readFile(backup);
    if (!text || !readable(*text)) continue;
    return fmt::format(
        "The newest backup that can be restored is {}: copy it over {} and start Lagwell again (or move "
        "{} aside to start with default settings).",
        backup.string(), path.filename().string(), path.filename().string());
  }
  return fmt::format("No backup of it can be restored: move {} aside and Lagwell starts with default settings.",
                     path.string());
}

Result<std::string> encrypt(platform::KeyProtector& keys, std::string_view key) {
  auto blob = keys.protect(key);
  if (!blob) return Error::withCause("can't encrypt the key: " + blob.error().message(), blob.error());
  return encodeBase64(*blob);
}

Result<std::string> reveal(platform::KeyProtector& keys, std::string_view stored) {
  auto blob = decodeWrappedBase64(stored);
  if (!blob) return blob.error();
  auto plain = keys.unprotect(*blob);
  if (!plain) {
    return Error::withCause("can't read the saved key (saved by another user?): " + plain.error().message(),
                            plain.error());
  }
  return plain;
}

Store::Store(Private, fs::path path, Options opts)
    : path_(std::move(path)),
      keys_(std::move(opts.keys)),
      clock_(std::move(opts.clock)),
      bufferFolder_(std::move(*opts.bufferFolder)),
      recordFolder_(std::move(*opts.recordFolder)),
      obsFolder_(std::move(*opts.obsFolder)),
      rename_(std::move(opts.rename)),
      data_(defaults()) {}

Result<std::unique_ptr<Store>> Store::open(const fs::path& path, Options opts) {
  auto store = std::make_unique<Store>(Private{}, path, withDefaults(path, std::move(opts)));
  auto text = platform::readFile(path);
  if (!text) {
    if (text.error().is(std::errc::no_such_file_or_directory)) return store;
    return text.error();
  }
  const auto damaged = [&](const Error& cause) {
    return Error::withCause(fmt::format("settings file {} is damaged: {}", path.string(), cause.message()), cause,
                            std::make_error_code(kDamaged));
  };
  auto doc = json::parseWhole(*text);
  if (!doc) return damaged(doc.error());
  if (!doc->is_object() && !doc->is_null()) return damaged(Error("json: the settings are not an object"));
  int64_t version = 0;
  if (auto st = json::read(*doc, "v", version); !st) return damaged(st.error());
  MutexLock lock(store->mu_);  // nobody else has it yet: for the analysis
  if (version >= kLayoutVersion) {
    if (auto st = decode(*doc, store->data_); !st) return damaged(st.error());
    for (const auto& note : clampStored(store->data_)) logLine(note);
    return store;
  }

  auto migrated = migrate(*doc);
  if (!migrated) return damaged(migrated.error());
  store->data_ = std::move(*migrated);
  for (const auto& note : clampStored(store->data_)) logLine(note);
  dropDuplicates(store->data_.destinations, [&](const Destination& d) {
    store->mu_.assertHeld();  // called within
    return store->place(d);
  });

  const fs::path backup =
      platform::withoutExtension(path) + ".backup-migrate-" + platform::backupStamp(store->clock_()) + ".json";
  if (auto st = platform::writeFile(backup, *text, platform::FileMode::Private); !st) {
    return Error::withCause("can't keep the old settings before updating them: " + st.error().message(), st.error());
  }
  if (auto st = store->saveLocked(); !st) return st.error();

  std::vector<std::string> encoders;
  for (const auto& e : store->data_.encoders) encoders.push_back(e.name);
  std::vector<std::string> dests;
  for (const auto& d : store->data_.destinations)
    dests.push_back(d.id + " <- " + d.source.encoder + " " + d.source.pick);
  logf("settings updated to encoders [{}] and destinations [{}] (old file kept as {})", fmt::join(encoders, " "),
       fmt::join(dests, " "), backup.filename().string());
  return store;
}

Status Store::save() {
  MutexLock lock(mu_);
  return saveLocked();
}

Status Store::saveLocked() {
  revision_++;
  const std::string text = toJson(data_).dump(2, ' ', false, Json::error_handler_t::replace);
  if (auto st = platform::makeDirs(path_.parent_path(), fs::perms::owner_all); !st) return st;
  const fs::path tmp = path_.string() + ".tmp";
  if (auto st = platform::writeFile(tmp, text, platform::FileMode::Private); !st) return st;
  return moveFile(tmp, path_);
}

Status Store::moveFile(const fs::path& from, const fs::path& to) {
  if (const std::error_code ec = rename_(from, to)) {
    return Error::system(fmt::format("rename {} {}", from.string(), to.string()), ec);
  }
  return {};
}

Result<fs::path> Store::reset() {
  MutexLock lock(mu_);
  std::error_code ec;
  const auto status = fs::status(path_, ec);
  fs::path backup;
  if (ec && status.type() != fs::file_type::not_found) return Error::system("stat " + path_.string(), ec);
  if (status.type() != fs::file_type::not_found) {
    backup = platform::withoutExtension(path_) + ".backup-" + platform::backupStamp(clock_()) + ".json";
    if (auto st = moveFile(path_, backup); !st) {
      return Error::withCause("can't move the settings aside: " + st.error().message(), st.error());
    }
  }
  data_ = defaults();
  revision_++;
  return backup;
}

std::string Store::place(const Destination& d) {
  if (d.platform == "record") return "";
  std::string server(trimRight(d.server.empty() ? defaultServer(d.platform) : d.server, '/'));
  std::string key;
  if (!d.sealedKey.empty()) {
    auto plain = reveal(*keys_, d.sealedKey);
    if (!plain) return "";
    key = "key:" + *plain;
  } else {
    key = "stream:" + d.source.encoder;
  }
  if (d.platform == "youtube" || d.platform == "shorts") {
    server = "youtube";
  } else if (d.platform == "twitch" && d.server.empty()) {
    server = "twitch";
  }
  return server + "|" + key;
}

}  // namespace lagwell::settings
