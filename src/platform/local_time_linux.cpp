#include <ctime>

#include "platform/local_time.h"

namespace lagwell::platform {

LocalTime localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
}

bool useTimeZone(const std::string& tz) {
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  return true;
}

}  // namespace lagwell::platform
