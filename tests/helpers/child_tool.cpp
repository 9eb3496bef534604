// The child the process tests start, the same program on every system (no
// shell, cat or sleep on Windows). Its arguments are steps run in order:
//   out TEXT     TEXT and a newline to standard output
//   err TEXT     the same to standard error
//   cat          standard input to standard output until it ends
//   sleep SECS   waits
//   env NAME V   ends with status 2 unless the variable NAME is V
//   exit N       ends with status N
//   args ...     each argument after it on a line of its own, then ends
//   window       how it was asked to show its window and whether it has a
//                console window (Windows; elsewhere "no windows")
//   lock FILE    takes the lock of platform/file_lock.h on an existing FILE,
//                says "locked" and holds it until the process ends
// and it ends with status 0 after the last step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Needs <windows.h> first.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

// The arguments as UTF-8. Windows hands a C program its arguments in the
// local code page; the wide command line has them as they were sent.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  ::LocalFree(wide);
  // Bytes as they are: no CR added before each LF.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

std::string variable(const std::string& name) {
#ifdef _WIN32
  // The wide environment, which holds non-ASCII values whole.
  const int wlen = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring wname(static_cast<size_t>(wlen), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wname.data(), wlen);
  wchar_t value[32768];
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value, 32768);
  if (n == 0 || n >= 32768) return "";
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
#else
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
#endif
}

std::string window() {
#ifdef _WIN32
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  const bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE;
  return std::string(hidden ? "hidden" : "shown") +
         (::GetConsoleWindow() == nullptr ? ", no console window" : ", console window");
#else
  return "no windows";
#endif
}

// Takes the lock as a running Lagwell holds one (platform/file_lock.h: an
// exclusive flock; on Windows the byte at offset 0x7FFFFFFF00000000) and
// keeps it until the process ends. False when it can't.
bool lockFile(const std::string& file) {
#ifdef _WIN32
  const int wlen = ::MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(wlen), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, wide.data(), wlen);
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

void line(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    auto operand = [&]() -> const std::string& {
      if (i + 1 >= args.size()) {
        line(stderr, "child_tool: " + step + " needs an operand");
        std::exit(64);
      }
      return args[++i];
    };
    if (step == "out") {
      line(stdout, operand());
    } else if (step == "err") {
      line(stderr, operand());
    } else if (step == "cat") {
      char buf[16384];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
      std::fflush(stdout);
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(operand())));
    } else if (step == "env") {
      const std::string name = operand();
      if (variable(name) != operand()) return 2;
    } else if (step == "exit") {
      return std::stoi(operand());
    } else if (step == "window") {
      line(stdout, window());
    } else if (step == "lock") {
      const std::string file = operand();
      if (!lockFile(file)) {
        line(stderr, "child_tool: can't lock " + file);
        return 3;
      }
      line(stdout, "locked");
    } else if (step == "args") {
      for (++i; i < args.size(); ++i) line(stdout, args[i]);
      return 0;
    } else {
      line(stderr, "child_tool: unknown step " + step);
      return 64;
    }
  }
  return 0;
}
