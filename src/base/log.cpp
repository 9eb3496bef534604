#include "base/log.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace lagwell {
namespace {

constexpr const char* kLinePattern = "%Y/%m/%d %H:%M:%S %v";
// Lines of the start-up (a settings file updated or corrected, a damaged one)
// come before the log file is known.
constexpr size_t kEarlyLines = 200;

// Writes formatted lines to a file descriptor it owns (or borrows, for stderr).
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // a log line that can't be written is dropped, never fatal
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
  bool owned_;
};

struct Log {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::sink> stderrSink = std::make_shared<FdSink>(STDERR_FILENO, false);
  std::shared_ptr<spdlog::sinks::sink> fileSink;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> early = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kEarlyLines);

  Log() {
    stderrSink->set_pattern(kLinePattern);
    dist->add_sink(stderrSink);
    early->set_pattern(kLinePattern);
    dist->add_sink(early);
    logger = std::make_shared<spdlog::logger>("lagwell", dist);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  }
};

Log& theLog() {
  static Log* log = new Log();  // never destroyed: threads may log during exit
  return *log;
}

}  // namespace

void logLine(std::string_view line) {
  theLog().logger->info(line);
}

void setupLogging(const std::filesystem::path& file, bool console) {
  Log& log = theLog();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::shared_ptr<spdlog::sinks::sink> fileSink;
  if (fd >= 0) {
    // What the program does is the user's business: a log made readable
    // to others by an earlier release becomes private again.
    (void)::fchmod(fd, 0600);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_size) > kLogTruncateAbove) {
      (void)::ftruncate(fd, 0);
    }
    fileSink = std::make_shared<FdSink>(fd, true);
    fileSink->set_pattern(kLinePattern);
    if (log.early) {
      std::string before;
      for (const auto& line : log.early->last_formatted()) before += line;
      (void)!::write(fd, before.data(), before.size());
    }
  }
  if (log.early) {
    log.dist->remove_sink(log.early);
    log.early.reset();
  }
  const bool toStderr = console || ::isatty(STDERR_FILENO) == 1;
  if (!toStderr) log.dist->remove_sink(log.stderrSink);
  if (log.fileSink) log.dist->remove_sink(log.fileSink);
  log.fileSink = fileSink;
  if (fileSink) log.dist->add_sink(fileSink);
}

void addLogSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_pattern("%v");
  theLog().dist->add_sink(std::move(sink));
}

void removeLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  theLog().dist->remove_sink(sink);
}

}  // namespace lagwell
