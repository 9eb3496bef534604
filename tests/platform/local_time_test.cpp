#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <regex>

namespace lagwell::platform {
namespace {

using namespace std::chrono;

// The fields less the offset are the time itself, in winter and summer (the
// offset is the one in force then, not today's), and the texts show them.
TEST(LocalTime, FieldsAndOffsetAgree) {
  const sys_seconds times[] = {
      sys_days(year(2026) / January / 15) + hours(12) + minutes(34) + seconds(56),
      sys_days(year(2026) / July / 1) + hours(3),
      floor<seconds>(system_clock::now()),
  };
  for (const auto t : times) {
    const LocalTime lt = localTime(t);
    const sys_seconds fields =
        sys_days(year(lt.year) / lt.month / lt.day) + hours(lt.hour) + minutes(lt.minute) + seconds(lt.second);
    EXPECT_EQ(fields - seconds(lt.utcOffset), t) << lt.utcOffset;
    const std::string text = rfc3339(t);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << text;
    EXPECT_TRUE(std::regex_match(backupStamp(t), std::regex(R"(\d{4}-\d\d-\d\d-\d{6})"))) << backupStamp(t);
  }
}

}  // namespace
}  // namespace lagwell::platform
