// What the *_windows.cpp files share: <windows.h> without its macros that
// clash with ours, errors from GetLastError, UTF-16 text, and Winsock.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace lagwell::platform {

// "what: the system's message", with the code in the system category so that
// is(std::errc) matches it by meaning.
inline Error win32Error(std::string_view what, DWORD code) {
  return Error::system(what, std::error_code(static_cast<int>(code), std::system_category()));
}
inline Error lastError(std::string_view what) { return win32Error(what, ::GetLastError()); }

inline HANDLE toHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
inline NativeHandle fromHandle(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

// UTF-8 (the program's text) to and from UTF-16 (the W calls' text).
std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

// The command line that CommandLineToArgvW and the C runtime split back into
// argv (process_windows.cpp; the tests' own starter uses it too).
std::wstring commandLine(const std::vector<std::string>& argv);

// Starts Winsock once per process, before the first call that needs it; it
// stays up until the process ends.
void ensureWinsock();

}  // namespace lagwell::platform
