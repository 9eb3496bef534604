// Per-user folders. On Linux they follow the XDG base directories; a Windows
// build answers with %AppData%, %LocalAppData% and the Videos known folder.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace lagwell::platform {

namespace fs = std::filesystem;

// Where per-user configuration lives ($XDG_CONFIG_HOME or ~/.config).
Result<fs::path> configDir();
// Where per-user caches live ($XDG_CACHE_HOME or ~/.cache); none when unknown.
std::optional<fs::path> cacheDir();
// The user's home folder; none when unknown.
std::optional<fs::path> homeDir();
// The user's videos folder (XDG_VIDEOS_DIR from user-dirs.dirs, else ~/Videos).
std::optional<fs::path> videosDir();
// The system's temporary folder.
fs::path tempDir();

// The program folder ("Lagwell" under the configuration folder), and the
// folder of the older release that is migrated once.
Result<fs::path> programDir();
Result<fs::path> oldProgramDir();

// The running program's own file, links resolved.
Result<fs::path> executablePath();

// Rights of a folder readable by others (caches other programs may open);
// one that is the user's alone is made with fs::perms::owner_all. Systems
// without such rights ignore them.
inline constexpr fs::perms kSharedFolder = fs::perms(0755);

// Creates a folder and its parents; new folders get the given mode.
Status makeDirs(const fs::path& dir, fs::perms mode);
// Creates the folder (and its parents) if needed and makes it the user's
// alone, whatever mode an earlier run or another program left it with.
Status makePrivateDir(const fs::path& dir);

}  // namespace lagwell::platform
