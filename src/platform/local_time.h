// Wall-clock time in the user's time zone, for what people read: file names,
// times on the dashboard. Scheduling never uses it.
#pragma once

#include <chrono>
#include <string>

namespace lagwell::platform {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long utcOffset = 0;  // seconds east of UTC
};

LocalTime localTime(std::chrono::system_clock::time_point t);

// Makes local time that of the POSIX zone tz ("UTC", "CET-1") for this
// process. False where the system can't: Windows takes its zone from its own
// settings, so there only "UTC" on a machine that keeps UTC holds.
bool useTimeZone(const std::string& tz);

// "2026-12-15-035358", as backup names carry it.
std::string backupStamp(std::chrono::system_clock::time_point t);

// RFC 3339 with the local offset, whole seconds: "2026-12-15T03:53:58+01:00".
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace lagwell::platform
