/*
 * Sends each log line through one logger to a set of outputs that can change while the program
 * runs. At first these are standard error and a ring buffer of early lines; useLogFile() then
 * copies the buffer into the log file, drops it and puts the given outputs in place. The logger
 * knows only the distributing sink, so threads that log never notice the exchange.
 */
#include "base/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <functional>
#include <mutex>

namespace lagwell {
namespace {

// The formatter ends each line with a newline of its own, so formatted lines can be joined as they
// are.
constexpr const char* kLinePattern = "%Y/%m/%d %H:%M:%S %v";
// Lines of the start-up (a settings file updated or corrected, a damaged one)
// come before the log file is known.
constexpr size_t kEarlyLines = 200;

// Writes formatted lines to standard error or the log file.
class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // base_sink holds its mutex while out_ runs, so one sink's calls never overlap. For the same
  // reason out_ must not log: the line would come back to this sink and wait for that mutex
  // forever.
  explicit OutputSink(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The view points into buf, which goes when this method returns; out_ has to write or copy the
    // text before then.
    out_(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> out_;
};

// Standard error is unbuffered: each line goes out whole as it comes.
void toStderr(std::string_view lines) { (void)std::fwrite(lines.data(), 1, lines.size(), stderr); }

struct Log {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::sink> stderrSink = std::make_shared<OutputSink>(toStderr);
  std::shared_ptr<spdlog::sinks::sink> fileSink;
  // Once full, the buffer drops its oldest line for each new one.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> early =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kEarlyLines);

  Log() {
    stderrSink->set_pattern(kLinePattern);
    dist->add_sink(stderrSink);
    early->set_pattern(kLinePattern);
    dist->add_sink(early);
    // Made directly, not through spdlog's registry, so the library's global pattern doesn't reach
    // it. That is why each sink gets its pattern before it is added.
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

// The line is passed as a finished message, not as a format string, so braces in it come out
// unchanged.
void logLine(std::string_view line) { theLog().logger->info(line); }

std::shared_ptr<LogOutput> plainStderr() {
  struct Plain final : LogOutput {
    void write(std::string_view lines) override { toStderr(lines); }
  };
  return std::make_shared<Plain>();
}

void useLogFile(std::shared_ptr<LogOutput> file, std::shared_ptr<LogOutput> err) {
  Log& log = theLog();
  std::shared_ptr<spdlog::sinks::sink> fileSink;
  if (file) {
    // The lambda shares ownership of the file, which therefore lives at least as long as its sink.
    fileSink = std::make_shared<OutputSink>([file](std::string_view lines) { file->write(lines); });
    fileSink->set_pattern(kLinePattern);
    if (log.early) {
      std::string before;
      // The buffer returns its lines oldest first. They go straight to the file, not through the
      // logger, because standard error has already shown them.
      for (const auto& line : log.early->last_formatted()) before += line;
      file->write(before);
    }
  }
  // Dropped even when no file was given: the early lines are then gone, and a later call with a
  // file has none to copy.
  if (log.early) {
    log.dist->remove_sink(log.early);
    log.early.reset();
  }
  // With a null err, lines no longer go to standard error at all.
  log.dist->remove_sink(log.stderrSink);
  if (err) {
    log.stderrSink = std::make_shared<OutputSink>([err](std::string_view lines) { err->write(lines); });
    log.stderrSink->set_pattern(kLinePattern);
    log.dist->add_sink(log.stderrSink);
  }
  // A second call replaces the earlier file; otherwise each line would go to both.
  if (log.fileSink) log.dist->remove_sink(log.fileSink);
  log.fileSink = fileSink;
  if (fileSink) log.dist->add_sink(fileSink);
}

// The bare pattern leaves out the time, so a test can compare the message alone.
void addLogSinkForTest(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_pattern("%v");
  theLog().dist->add_sink(std::move(sink));
}

// Sinks are matched by pointer, so this needs the same object that was added.
void removeLogSinkForTest(const std::shared_ptr<spdlog::sinks::sink>& sink) { theLog().dist->remove_sink(sink); }

}  // namespace lagwell
