// The program's log file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "platform/fd.h"

namespace lagwell::platform {

// Size at which the log file starts afresh when it is opened.
inline constexpr uintmax_t kLogTruncateAbove = 5 * 1024 * 1024;

// Sends the log to file (this user's alone; appended, or started empty when
// it is larger than 5 MiB; left out when it cannot be opened), and to
// standard error when that is a terminal or when console is set.
void setupLogging(const std::filesystem::path& file, bool console);

// Each system's halves of setupLogging: the file opened to append to, with
// the rights and the size said there (invalid when it can't be opened); and
// standard error when the lines should go there too, console as there.
Fd openLogFile(const std::filesystem::path& file);
std::shared_ptr<LogOutput> stderrLogOutput(bool console);

}  // namespace lagwell::platform
