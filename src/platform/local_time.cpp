#include "platform/local_time.h"

#include <fmt/format.h>

namespace lagwell::platform {

std::string backupStamp(std::chrono::system_clock::time_point t) {
  const LocalTime lt = localTime(t);
  return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  const LocalTime lt = localTime(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
  long off = lt.utcOffset;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

}  // namespace lagwell::platform
