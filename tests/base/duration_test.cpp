/*
 * Checks reading and writing of durations: what parseDuration() takes and refuses, and how the two
 * format functions print.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace lagwell {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesWhatPeopleType) {
  // Parts add up, so "2m30s" is 120 + 30 = 150 seconds. "0" passes without a unit, "30" below
  // doesn't.
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},        {"45s", 45s},  {"2m30s", 150s}, {"1.5h", 90min},
      {"300ms", 300ms}, {"+30s", 30s}, {"-1s", -1s},    {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {".5s", 500ms},   {"5.s", 5s},   {"10us", 10us},  {"7ns", 7ns},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, RefusesWhatIsNotADuration) {
  // "9999999999h" is well formed and refused for its size.
  for (const char* text : {"", "s", "30", "1x", "1.5", "-", "..s", "1s2", "9999999999h"}) {
    EXPECT_FALSE(parseDuration(text).ok()) << text;
  }
}

TEST(Duration, FormatsLikeLogLines) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},       {30s, "30s"},     {90s, "1m30s"}, {2h, "2h0m0s"},
      {1500ms, "1.5s"}, {300ms, "300ms"}, {-45s, "-45s"}, {1us, "1\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
  // Rounds to the nearest second: 89.6 becomes 90, and 0.4 becomes 0.
  EXPECT_EQ(formatSeconds(89600ms), "1m30s");
  EXPECT_EQ(formatSeconds(400ms), "0s");
}

}  // namespace
}  // namespace lagwell
