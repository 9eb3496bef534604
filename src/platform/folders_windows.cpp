// <windows.h> (through win32_windows.h) before the headers that build on it.
#include "platform/win32_windows.h"

#include <aclapi.h>
#include <objbase.h>
#include <shlobj.h>

#include <vector>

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

// The rights a user profile's folders have: full control for the user, and
// for the system and administrators (who stand where root does on Linux),
// nobody else; set on dir itself, not taken from its parent, and passed on
// to everything made in it.
Status makeTheUsersAlone(const fs::path& dir) {
  // A drive without rights (FAT and exFAT sticks) lets everyone in anyway,
  // as Linux's vfat does; the folder is still usable.
  wchar_t volume[MAX_PATH + 1];
  DWORD flags = 0;
  if (::GetVolumePathNameW(dir.c_str(), volume, MAX_PATH + 1) &&
      ::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_PERSISTENT_ACLS) == 0) {
    return {};
  }
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return lastError("open the process token");
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool gotUser = ::GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
  ::CloseHandle(token);
  if (!gotUser) return lastError("read the process token");

  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  DWORD adminsSize = sizeof admins;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize))
    return lastError("name the system's accounts");

  EXPLICIT_ACCESSW entries[3]{};
  const PSID sids[3] = {reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, system, admins};
  for (int i = 0; i < 3; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (const DWORD err = ::SetEntriesInAclW(3, entries, nullptr, &acl); err != ERROR_SUCCESS)
    return win32Error("make a folder's rights", err);
  std::wstring name = dir.wstring();
  const DWORD err = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (err != ERROR_SUCCESS) return win32Error("set the rights of " + utf8FromPath(dir), err);
  return {};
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

// Windows has no mode bits; what the mode says that matters is whether
// anyone but the user may look in. A new folder with no rights for group or
// others is made the user's alone (see makeTheUsersAlone); any other takes
// the rights of its parent, as folders do here.
Status makeDirs(const fs::path& dir, fs::perms mode) {
  const bool usersAlone = (mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (!built.has_relative_path()) continue;  // "C:\" or "\\server\share\"
    const DWORD attrs = ::GetFileAttributesW(built.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!::CreateDirectoryW(built.c_str(), nullptr)) {
      const DWORD err = ::GetLastError();
      // A file of that name is not a folder to go on in; a folder another
      // caller made just now is.
      if (err != ERROR_ALREADY_EXISTS || attrs != INVALID_FILE_ATTRIBUTES)
        return win32Error("mkdir " + utf8FromPath(built), err);
      continue;
    }
    if (usersAlone) {
      if (auto st = makeTheUsersAlone(built); !st) return st;
    }
  }
  return {};
}

// Whatever rights an earlier run or another program left it with.
Status makePrivateDir(const fs::path& dir) {
  if (auto st = makeDirs(dir, fs::perms::owner_all); !st) return st;
  return makeTheUsersAlone(dir);
}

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
