// Rollback of a new version that stopped within its first minute: the next
// start puts the previous executable and settings back and runs it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/pending.h"

namespace lagwell::update {

struct RollbackHost {
  std::string version;  // this program's own
  Places places;
  std::function<Result<fs::path>()> executable;
  // Releases the single-instance lock and starts exe (now the previous
  // version) with this process's arguments. The path is the one found before
  // the renames: our own link in /proc follows the file we were started from.
  std::function<Status(const fs::path& exe)> restart;
};

// Counts this start in the pending record; on the second plain start of the
// new version rolls back and answers true: this process must end.
bool rollbackIfBroken(const RollbackHost& h, bool updated);

// The version a previous start rolled back, once: the note is deleted.
std::optional<std::string> takeRolledBack(const Places& places);

}  // namespace lagwell::update
