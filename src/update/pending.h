// The record of an install in progress ("pending.json" in the update folder),
// and the same record kept as a note after a rollback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace lagwell::update {

namespace fs = std::filesystem;

struct Pending {
  std::string version;   // being installed
  std::string previous;  // the version that installed it
  std::string settings;  // full path of the settings file, as UTF-8
  std::string backup;    // full path of the settings backup made before the install, as UTF-8
  int64_t starts = 0;    // starts of the new version while the record existed
};

// Where the update keeps its files: the folder for the pending record and
// downloads, and the rollback note beside it.
struct Places {
  fs::path folder;
  fs::path pending() const { return folder / "pending.json"; }
  fs::path rolledBack() const { return folder.parent_path() / "update-rolled-back.json"; }
};

Result<Pending> readPending(const fs::path& path);
// Written whole with all keys; the folder is made first (0700), the file is 0600.
Status writePending(const fs::path& path, const Pending& p);

}  // namespace lagwell::update
