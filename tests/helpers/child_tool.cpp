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
#include <windows.h>
#endif

#include "base/path.h"
#include "platform/file_lock.h"
#include "platform/this_process.h"

namespace {

// Windows alone has a window to show or hide, and a console window, for
// every program: what the process tests check is how those were asked for.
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

// Takes the lock as a running Lagwell holds one and keeps it until the
// process ends. False when it can't.
bool lockFile(const std::string& file) {
  auto lock = lagwell::platform::FileLock::tryLock(lagwell::pathFromUtf8(file));
  if (!lock || *lock == nullptr) return false;
  (void)lock->release();  // the system lets go of it as the process ends
  return true;
}

void line(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = lagwell::platform::arguments(argc, argv);
  // Bytes as they are: no CR added before each LF.
  lagwell::platform::useBinaryStandardStreams();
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
      if (lagwell::platform::environmentVariable(name).value_or("") != operand()) return 2;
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
