#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace lagwell {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopEndsContextsAndJoins) {
  TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(g.start("sleeper", [&](const Context& ctx) {
      ctx.wait();
      ended++;
    }));
  }
  EXPECT_TRUE(g.stop(std::nullopt).empty());
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(g.start("late", [](const Context&) {})) << "nothing starts once stopping";
}

TEST(TaskGroup, DeadlineNamesWhatStillRuns) {
  TaskGroup g;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(g.start("deaf", [released](const Context&) { released.wait(); }));
  ASSERT_TRUE(g.start("listens", [](const Context& ctx) { ctx.wait(); }));
  EXPECT_EQ(g.stop(TaskGroup::Clock::now() + 50ms), std::vector<std::string>{"deaf"});
  release.set_value();  // the destructor waits for it
}

// The task that ends the program stops its own group: it must not wait for
// itself, nor for one parked until the process ends.
TEST(TaskGroup, StoppedFromATask) {
  TaskGroup g;
  std::promise<std::vector<std::string>> result;
  std::promise<void> parked, release;
  auto released = release.get_future().share();
  ASSERT_TRUE(g.start("second stop", [&, released](const Context&) {
    g.leave();
    parked.set_value();
    released.wait();
  }));
  parked.get_future().wait();
  ASSERT_TRUE(g.start("first stop", [&](const Context&) { result.set_value(g.stop(std::nullopt)); }));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().empty());
  release.set_value();
}

}  // namespace
}  // namespace lagwell
