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

// Size at which the log file starts afresh when it is opened.
inline constexpr uintmax_t kLogTruncateAbove = 5 * 1024 * 1024;

// Until this is called lines go to standard error only, and the last few are
// kept so that the file gets them too. Afterwards they go to the file (mode
// 0600; appended, or started empty when it is larger than 5 MiB; left out
// when it cannot be opened) and to standard error when it is a terminal or
// when console is set.
void setupLogging(const std::filesystem::path& file, bool console);

// Extra destinations for log lines (tests read what was logged through one).
void addLogSink(std::shared_ptr<spdlog::sinks::sink> sink);
void removeLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace lagwell
