#include <string>

#include "platform/desktop.h"
#include "platform/win32_windows.h"

// After <windows.h>, which it needs.
#include <shlwapi.h>

namespace lagwell::platform {

// The shell's URL handler, as "rundll32 url.dll,FileProtocolHandler": it opens
// the address in the default browser and returns at once.
Status openBrowser(std::string_view address) {
  // The address goes in quotes: a quote inside it would end them.
  if (address.find('"') != std::string_view::npos) return Error("can't open an address with a quote in it");
  // Without a program for web addresses the handler would do nothing at
  // all: say so instead.
  wchar_t command[2048];
  DWORD length = static_cast<DWORD>(std::size(command));
  const HRESULT found = ::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, L"http", L"open", command, &length);
  if (FAILED(found) && found != E_POINTER) return Error("Windows has no default browser");
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return lastError("rundll32");
  const std::wstring program = std::wstring(system, n) + L"\\rundll32.exe";
  std::wstring line = L"\"" + program + L"\" url.dll,FileProtocolHandler \"" + wideFromUtf8(address) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
    return lastError("rundll32");
  }
  ::WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 0;
  const bool ended = ::GetExitCodeProcess(pi.hProcess, &code) && code != STILL_ACTIVE;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (ended && code != 0) return Error("rundll32 could not open " + std::string(address));
  return {};
}

void allowForeground() { ::AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace lagwell::platform
