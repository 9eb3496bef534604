/*
 * Finds per-user folders from the environment first, then from fallbacks under the home folder.
 * configDir, cacheDir and videosDir all lean on homeDir, and videosDir also looks in configDir for
 * the desktop's own setting. These lookups create nothing; makeDirs does that, and makePrivateDir
 * builds on it to tighten the rights as well.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/folders.h"

namespace lagwell::platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// XDG_VIDEOS_DIR="$HOME/Videos" as xdg-user-dirs writes it.
std::optional<fs::path> userDirsVideos(const fs::path& home, const fs::path& config) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "XDG_VIDEOS_DIR=";
    // Only a line that starts with the name counts, so commented-out settings are passed over.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = line.substr(prefix.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // For "$HOME/Videos" the rest is "/Videos". relative_path drops the leading slash, since
    // joining an absolute path would replace home instead of extending it.
    if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> homeDir() {
  if (const auto home = absoluteEnv("HOME")) return home;
  // Without a usable HOME, the user database is asked for the real user's entry.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

Result<fs::path> configDir() {
  if (const auto dir = absoluteEnv("XDG_CONFIG_HOME")) return *dir;
  if (const auto home = homeDir()) return *home / ".config";
  return Error("neither $XDG_CONFIG_HOME nor $HOME is defined");
}

std::optional<fs::path> cacheDir() {
  if (const auto dir = absoluteEnv("XDG_CACHE_HOME")) return dir;
  if (const auto home = homeDir()) return *home / ".cache";
  return std::nullopt;
}

std::optional<fs::path> videosDir() {
  const auto home = homeDir();
  if (!home) return std::nullopt;
  if (const auto config = configDir()) {
    if (auto dir = userDirsVideos(*home, *config)) return dir;
  }
  return *home / "Videos";
}

fs::path tempDir() {
  if (const auto dir = absoluteEnv("TMPDIR")) return *dir;
  return "/tmp";
}

Status makeDirs(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  fs::path built;
  for (const auto& part : dir) {
    // Grows one part at a time: "/a/b" is tried as "/", "/a" and "/a/b", so parents exist before
    // their children.
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    // EEXIST is accepted because another process may create the folder between the check and this
    // call. The umask can still take bits from mode.
    if (::mkdir(built.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Error::errnoError("mkdir " + built.string());
    }
  }
  return {};
}

Status makePrivateDir(const fs::path& dir) {
  if (auto st = makeDirs(dir, fs::perms::owner_all); !st) return st;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::errnoError("stat " + dir.string());
  // makeDirs leaves existing folders as they were, so the mode is checked here. The mask includes
  // the setuid, setgid and sticky bits: 02700 differs from 0700 and is reset.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return Error::errnoError("chmod " + dir.string());
  return {};
}

Result<fs::path> executablePath() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running program, however it was started.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::system("find the program's file", ec);
  return p;
}

}  // namespace lagwell::platform
