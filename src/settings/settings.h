// The settings store: everything the user configures, kept in one JSON file
// that is written whole after every change. One store per process.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/key_protection.h"
#include "settings/destinations.h"
#include "settings/general.h"
#include "settings/platforms.h"
#include "settings/records.h"
#include "settings/sending.h"

namespace lagwell::settings {

namespace fs = std::filesystem;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  // Seals stream keys for the user; default: the key file beside the settings.
  std::shared_ptr<platform::KeyProtector> keys;
  // Times of "seen" entries and backup names; default: the system clock.
  Clock clock;
  // Default buffer folder; default: cache folder (else temporary folder) / Lagwell / buffer.
  std::optional<fs::path> bufferFolder;
  // Default record folder; default: videos folder (else temporary folder) / Lagwell.
  std::optional<fs::path> recordFolder;
  // OBS Studio's configuration folder; default: configuration folder / obs-studio.
  std::optional<fs::path> obsFolder;
  // Moves a file over another; tests make it fail. Default: rename(2).
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
};

// Seals a stream key for the file: protected for the user, then Base64.
Result<std::string> encrypt(platform::KeyProtector& keys, std::string_view key);
// Reverses encrypt.
Result<std::string> reveal(platform::KeyProtector& keys, std::string_view stored);

// A settings file that can't be read as settings fails Open with an error
// that is(kDamaged).
inline constexpr std::errc kDamaged = std::errc::bad_message;

// What a user can do about a damaged settings file: the newest backup beside
// it that reads as settings (by the time it was written), or how to start
// over.
std::string damagedHint(const fs::path& path);

class Store {
  struct Private {};

 public:
  // Reads the file (a missing one gives the defaults), moving a file of the
  // older layout to the current one and keeping the old bytes beside it.
  static Result<std::unique_ptr<Store>> open(const fs::path& path, Options opts = {});
  Store(Private, fs::path path, Options opts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status save();
  // Moves the file aside and starts over with the defaults; returns where the
  // old file went, empty when there was none.
  Result<fs::path> reset();
  const fs::path& path() const { return path_; }
  // Counts the changes since the store was opened (a failed save included:
  // the change stays in memory), so a page can tell that what it shows is old.
  uint64_t revision() const { return revision_.load(); }

  // Encoders and destinations.
  std::vector<Encoder> encoders();
  bool hasEncoder(std::string_view name);
  Result<Encoder> addEncoder(std::string_view label);
  Status setEncoder(std::string_view name, bool enhanced, bool vertical);
  Status removeEncoder(std::string_view name);
  std::vector<DestinationView> destinations();
  // On a save error the destination stays in memory.
  Result<std::string> addDestination(const NewDestination& nd);
  Status editDestination(const DestinationChange& change);
  // Returns the encoder that fed the destination before.
  Result<std::string> setSource(std::string_view id, const Source& source);
  Status removeDestination(std::string_view id);
  // The destination's own key in clear; empty when it has none.
  Result<std::string> key(std::string_view id);

  // What the relay sends. The destinations an encoder feeds, in order, when
  // OBS connects on it with key (noted: it decides which destination the
  // key belongs to); one destination by its id.
  std::vector<Destination> destinationsOn(std::string_view encoder, std::string_view key);
  Result<Destination> destination(std::string_view id);
  // A destination's address with its stream key as the fragment, and whether
  // it can start with the key OBS sent. Both read the settings each time they
  // run (an edit takes effect at the next connection attempt) and take the
  // lock themselves: they run later, on the relay's threads.
  Result<Url> destURL(std::string_view id, std::string_view key);
  Status ready(std::string_view id, std::string_view key);
  SeenMap seen();
  Status setSeen(std::string_view encoder, std::vector<SeenTrack> tracks);
  bool obsTwitchTest();

  // General options.
  settings::General general();
  Status applyGeneral(const GeneralChange& change);
  std::string offMode();
  std::string buildMode();
  std::string rebuildMode();
  // The speed change as a fraction: 0.07 for 7 %.
  double speedChange();
  Duration delayLength();
  Status setDelayLength(Duration d);
  fs::path defaultFolder() const { return bufferFolder_; }
  fs::path defaultRecordFolder() const { return recordFolder_; }
  std::string skippedVersion();
  Status skipVersion(std::string_view version);

 private:
  friend class StorePeer;  // tests reach the internal rules through it

  // With the lock held.
  Status saveLocked() REQUIRES(mu_);
  std::string offModeLocked() REQUIRES(mu_);
  std::string buildModeLocked() REQUIRES(mu_);
  std::string rebuildModeLocked() REQUIRES(mu_);
  int64_t speedChangePctLocked() REQUIRES(mu_);
  std::string place(const Destination& d) REQUIRES(mu_);
  std::string title(size_t index) const REQUIRES(mu_);
  std::optional<size_t> findDestination(std::string_view id) const REQUIRES(mu_);
  Encoder* findEncoder(std::string_view name) REQUIRES(mu_);
  Status checkSource(const Source& source) const REQUIRES(mu_);
  Status checkUnique(const Destination& candidate) REQUIRES(mu_);
  void noteKey(std::string_view encoder, std::string_view key) REQUIRES(mu_);
  std::string obsKeyOwner(std::string_view encoder, std::string_view key) const REQUIRES(mu_);
  DestinationView makeDestinationView(size_t index) const REQUIRES(mu_);

  Status moveFile(const fs::path& from, const fs::path& to);

  const fs::path path_;
  const std::shared_ptr<platform::KeyProtector> keys_;
  const Clock clock_;
  const fs::path bufferFolder_;
  const fs::path recordFolder_;
  const fs::path obsFolder_;
  const std::function<std::error_code(const fs::path&, const fs::path&)> rename_;

  Mutex mu_;
  RecordsFile data_ GUARDED_BY(mu_);
  std::atomic<uint64_t> revision_{1};
  // Per encoder, the kind of key OBS last sent ("live_" or "other"); never saved.
  std::map<std::string, std::string, std::less<>> keyKind_ GUARDED_BY(mu_);
};

}  // namespace lagwell::settings
