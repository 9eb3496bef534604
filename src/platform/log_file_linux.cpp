#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/log_file.h"

namespace lagwell::platform {
namespace {

// Standard error wherever it leads. A pipe whose reader has stopped reading
// (a launcher that never drains it) must not hold up the threads that log:
// a line that wouldn't go out now is dropped.
class StderrOutput final : public LogOutput {
 public:
  void write(std::string_view lines) override {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
    while (!lines.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, lines.data(), lines.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      lines.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

Fd openLogFile(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.valid()) {
    // What the program does is the user's business: a log made readable
    // to others by an earlier release becomes private again.
    (void)::fchmod(static_cast<int>(fd.get()), 0600);
    struct stat st {};
    if (::fstat(static_cast<int>(fd.get()), &st) == 0 && static_cast<uintmax_t>(st.st_size) > kLogTruncateAbove) {
      // A log that can't start afresh goes on growing: nothing to do about it.
      [[maybe_unused]] const int truncated = ::ftruncate(static_cast<int>(fd.get()), 0);
    }
  }
  return fd;
}

std::shared_ptr<LogOutput> stderrLogOutput(bool console) {
  // Standard error gets the lines wherever it leads (a terminal, a file, a
  // launcher's pipe), unless there is none.
  (void)console;  // a terminal is the only console here
  const bool haveStderr = ::fcntl(STDERR_FILENO, F_GETFD) != -1;
  return haveStderr ? std::make_shared<StderrOutput>() : nullptr;
}

}  // namespace lagwell::platform
