#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/child.h"
#include "support/support.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;

// A burst writes a few lines; the count of the rest comes when the window
// ends, although nothing follows the burst; the next burst starts afresh.
TEST(LogLimiter, WritesAFewAndCountsTheRestWhenTheWindowEnds) {
  testing::LogCapture log;
  LogLimiter limit(3, 300ms, "publish attempts");
  const auto counts = [&] {
    int n = 0;
    for (const auto& l : log.lines()) n += l == "7 more publish attempts within 0s (not logged one by one)";
    return n;
  };
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(limit.log("attempt " + std::to_string(i)), i < 3) << i;
    EXPECT_EQ(counts(), burst) << "not before the window ends";
    ASSERT_TRUE(testing::eventually([&] { return counts() == burst + 1; }, 5s));
  }
  int written = 0;
  for (const auto& l : log.lines()) written += l.rfind("attempt ", 0) == 0;
  EXPECT_EQ(written, 6);
}

TEST(LogLimiter, EndsWithoutWaitingForItsWindow) {
  testing::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  {
    LogLimiter limit(1, std::chrono::hours(1), "alike lines");
    limit.log("a");
    limit.log("b");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(log.contains("1 more alike lines within 1h0m0s (not logged one by one)"));
}

}  // namespace
}  // namespace lagwell
