// The exchange of the running executable for a downloaded one, and its undo.
// A running program file can be renamed on both systems, but on Windows not
// deleted or written over; the retries stay for the file systems and
// scanners that hold a file for a moment.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace lagwell::update {

namespace fs = std::filesystem;

// Beside the executable: the previous version, the copy being put in place,
// and a version that was rolled back ("lagwell.old"; on Windows
// "Lagwell.old.exe", so that it still runs when started by hand).
fs::path oldPath(const fs::path& exe);
fs::path newPath(const fs::path& exe);
fs::path failedPath(const fs::path& exe);

inline constexpr int kRenameAttempts = 5;
inline constexpr std::chrono::milliseconds kRenameWait{500};

// Runs op up to five times, 500 ms apart; the last error is returned.
Status retry(const std::function<Status()>& op);
// from put in to's place (replacing it), retried.
Status renameRetried(const fs::path& from, const fs::path& to);

using Undo = std::function<Status()>;

// Puts the downloaded file in place of exe; the undo puts the old one back.
Result<Undo> swapExecutable(const fs::path& exe, const fs::path& downloaded, std::string_view sha256);

}  // namespace lagwell::update
