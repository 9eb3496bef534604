#include <algorithm>
#include <array>
#include <optional>

#include "platform/browsers.h"
#include "platform/this_process.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// The folder an App Paths entry names for an executable, as its default
// value: the installer writes it there when it puts the program somewhere
// of its own choosing. Installers differ on quoting it.
std::optional<std::string> appPath(HKEY root, const wchar_t* exe) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  // An expandable value comes back expanded, as REG_SZ.
  const DWORD types = RRF_RT_REG_SZ;
  DWORD size = 0;
  if (::RegGetValueW(root, key.c_str(), nullptr, types, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, key.c_str(), nullptr, types, nullptr, value.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  value.resize(std::wcslen(value.c_str()));
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  return utf8FromWide(value);
}

}  // namespace

// Edge, which every Windows has, first; Chrome where its installer puts it
// for every user and for one; then wherever the App Paths entries say an
// installer put either of them. Read at every call: a browser installed
// while Lagwell runs counts at the next clip.
std::vector<std::string> headlessBrowsers() {
  struct Place {
    const char* var;
    const char* app;
  };
  static constexpr std::array<Place, 5> kPlaces = {{
      {"ProgramFiles(x86)", "Microsoft\\Edge\\Application\\msedge.exe"},
      {"ProgramFiles", "Microsoft\\Edge\\Application\\msedge.exe"},
      {"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles(x86)", "Google\\Chrome\\Application\\chrome.exe"},
      {"LocalAppData", "Google\\Chrome\\Application\\chrome.exe"},
  }};
  std::vector<std::string> out;
  auto add = [&](std::string path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  for (const auto& p : kPlaces) {
    // Without the variable the path would be relative: not a place to look.
    if (auto root = environmentVariable(p.var); root && !root->empty()) add(*root + "\\" + p.app);
  }
  for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      if (auto path = appPath(root, exe)) add(std::move(*path));
    }
  }
  return out;
}

}  // namespace lagwell::platform
