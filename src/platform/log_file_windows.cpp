#include <cstdio>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/log_file.h"
#include "platform/this_process.h"
#include "platform/win32.h"

namespace lagwell::platform {
namespace {

class FileOutput final : public LogOutput {
 public:
  explicit FileOutput(Fd fd) : fd_(std::move(fd)) {}
  void write(std::string_view lines) override {
    while (!lines.empty()) {
      DWORD n = 0;
      if (!::WriteFile(toHandle(fd_.get()), lines.data(), static_cast<DWORD>(lines.size()), &n, nullptr) || n == 0)
        return;  // a log line that can't be written is dropped, never fatal
      lines.remove_prefix(n);
    }
  }

 private:
  Fd fd_;
};

// Standard error is a pipe or a file (a console is a character device).
bool stderrIsRedirected() {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = ::GetFileType(h);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

}  // namespace

// The file's rights come from its folder, the user's own (see makeDirs).
void setupLogging(const std::filesystem::path& file, bool console) {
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
  std::shared_ptr<LogOutput> out;
  if (h != INVALID_HANDLE_VALUE) out = std::make_shared<FileOutput>(Fd(fromHandle(h)));
  // A desktop program has no console: the log window is one of its own when
  // the settings ask for it. Standard error that leads somewhere (a console
  // it was started in, a pipe, a file) gets the lines as well.
  bool toStderr = stderrIsTerminal() || stderrIsRedirected();
  if (console && ::GetConsoleWindow() == nullptr && ::AllocConsole()) {
    ::SetConsoleTitleW(L"Lagwell log");
    toStderr = std::freopen("CONOUT$", "w", stderr) != nullptr;
  }
  useLogFile(std::move(out), toStderr ? plainStderr() : nullptr);
}

}  // namespace lagwell::platform
