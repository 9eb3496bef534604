#include <cstdio>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/log_file.h"
#include "platform/this_process.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// Standard error is a pipe or a file (a console is a character device).
bool stderrIsRedirected() {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = ::GetFileType(h);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

}  // namespace

// The file's rights come from its folder, the user's own (see makeDirs).
Fd openLogFile(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) &&
      ((static_cast<uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) > kLogTruncateAbove) {
    const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  // Append-only: every write goes to the end, whoever else has it open.
  const HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  return Fd(h == INVALID_HANDLE_VALUE ? kNoHandle : fromHandle(h));
}

std::shared_ptr<LogOutput> stderrLogOutput(bool console) {
  // A desktop program has no console: the log window is one of its own when
  // the settings ask for it. Standard error that leads somewhere (a console
  // it was started in, a pipe, a file) gets the lines as well.
  bool toStderr = stderrIsTerminal() || stderrIsRedirected();
  if (console && ::GetConsoleWindow() == nullptr && ::AllocConsole()) {
    ::SetConsoleTitleW(L"Lagwell log");
    toStderr = std::freopen("CONOUT$", "w", stderr) != nullptr;
  }
  return toStderr ? plainStderr() : nullptr;
}

}  // namespace lagwell::platform
