#include "platform/local_time.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// 100 ns units since 1601-01-01, as FILETIME counts.
constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970

int64_t fileTimeSeconds(const SYSTEMTIME& st) {
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000);
}

}  // namespace

// The zone Windows itself shows the time in. The C library's localtime would
// read a TZ variable first, in a form of its own that knows only the United
// States' summer-time rules.
LocalTime localTime(std::chrono::system_clock::time_point t) {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const uint64_t ticks = static_cast<uint64_t>(secs + kEpochDifference) * 10000000;
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  // No zone given: the one in force, with its summer-time rules.
  if (!::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  const long offset = static_cast<long>(fileTimeSeconds(local) - fileTimeSeconds(utc));
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, offset};
}

bool useTimeZone(const std::string& tz) {
  // Only "UTC", and only where the system's zone keeps it all year: the
  // bias and the summer one.
  TIME_ZONE_INFORMATION info{};
  const DWORD kind = ::GetTimeZoneInformation(&info);
  return tz == "UTC" && kind != TIME_ZONE_ID_INVALID && info.Bias == 0 &&
         (kind == TIME_ZONE_ID_UNKNOWN || info.DaylightBias == 0);
}

}  // namespace lagwell::platform
