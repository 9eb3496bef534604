// The one log of the process. Every line starts with the local date and time
// ("2026/12/15 03:53:58 "); relay lines then name their input or sender.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace spdlog::sinks {
class sink;
}

namespace lagwell {

void logLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where the log file's lines go; platform::setupLogging opens it.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Writes formatted lines; one that can't be written is dropped, never fatal.
  virtual void write(std::string_view lines) = 0;
};

// Until this is called lines go to standard error only, and the last few are
// kept so that the file gets them too. Afterwards they go to file (none when
// it couldn't be opened) and to err, standard error as the system writes it
// (none when null).
void useLogFile(std::shared_ptr<LogOutput> file, std::shared_ptr<LogOutput> err);
// Standard error through the C library.
std::shared_ptr<LogOutput> plainStderr();

// Extra destinations for log lines (tests read what was logged through one).
void addLogSinkForTest(std::shared_ptr<spdlog::sinks::sink> sink);
void removeLogSinkForTest(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace lagwell
