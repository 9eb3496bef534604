// Durations as people type and read them: "45s", "2m30s", "1.5h", "300ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with a unit
// (ns, us, µs, ms, s, m, h). "0" alone is allowed.
Result<Duration> parseDuration(std::string_view text);

// Writes a duration the way log lines and the usage text show it:
// "0s", "45s", "1m30s", "2h0m0s", "1.5s", "300ms".
std::string formatDuration(Duration d);

// Rounds to whole seconds first (log lines are written that way).
std::string formatSeconds(Duration d);

// Seconds with their fraction, as JSON and rates carry them.
inline double inSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace lagwell
