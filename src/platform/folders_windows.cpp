// <windows.h> (through win32.h) before the headers that build on it.
#include "platform/win32.h"

#include <objbase.h>
#include <shlobj.h>

#include "base/path.h"
#include "platform/folders.h"

namespace lagwell::platform {
namespace {

std::optional<fs::path> knownFolder(const KNOWNFOLDERID& id) {
  PWSTR p = nullptr;
  // Created when missing (a fresh profile may have no Videos folder yet).
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &p);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && p != nullptr) out = fs::path(p);
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace

std::optional<fs::path> homeDir() { return knownFolder(FOLDERID_Profile); }

Result<fs::path> configDir() {
  if (auto dir = knownFolder(FOLDERID_RoamingAppData)) return *dir;
  return Error("the Roaming AppData folder is unknown");
}

std::optional<fs::path> cacheDir() { return knownFolder(FOLDERID_LocalAppData); }

std::optional<fs::path> videosDir() {
  if (auto dir = knownFolder(FOLDERID_Videos)) return dir;
  if (const auto home = homeDir()) return *home / "Videos";
  return std::nullopt;
}

fs::path tempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return fs::path(L"C:\\Windows\\Temp");
  return fs::path(std::wstring(buf, n)).parent_path();  // without the trailing backslash
}

Result<fs::path> programDir() {
  auto dir = configDir();
  if (!dir) return dir.error();
  return *dir / "Lagwell";
}

Result<fs::path> oldProgramDir() {
  auto dir = configDir();
  if (!dir) return dir.error();
  return *dir / "Tarrymoor";
}

// Folders have no mode bits here: a new one takes the rights of its parent,
// and the program's folders sit in the user's profile, which only the user
// (and administrators) may open. The mode is not used.
Status makeDirs(const fs::path& dir, fs::perms /*mode*/) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (!built.has_relative_path()) continue;  // "C:\" or "\\server\share\"
    const DWORD attrs = ::GetFileAttributesW(built.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!::CreateDirectoryW(built.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return lastError("mkdir " + utf8FromPath(built));
    // A file of that name is not a folder to go on in.
    if (attrs != INVALID_FILE_ATTRIBUTES) return win32Error("mkdir " + utf8FromPath(built), ERROR_ALREADY_EXISTS);
  }
  return {};
}

Status makePrivateDir(const fs::path& dir) { return makeDirs(dir, fs::perms::owner_all); }

Result<fs::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("find the program's file");
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace lagwell::platform
