/*
 * Checks that a Context ends at its deadline or by a cancel from above, and that error() tells the
 * two apart.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace lagwell {
namespace {

using namespace std::chrono_literals;

TEST(Context, EndsByDeadlineOrCancel) {
  auto timed = Context::withTimeoutForTest(50ms);
  EXPECT_FALSE(timed.done());
  timed.wait();
  EXPECT_TRUE(timed.done());
  EXPECT_EQ(timed.error().message(), "context deadline exceeded");

  Context parent;
  Context child = parent.child();
  // The deadline is an hour away, so wait() can return soon only if the cancel passes down through
  // two levels.
  Context grandchild = child.child(Context::Clock::now() + 1h);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  grandchild.wait();
  t.join();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(grandchild.error().message(), "context canceled");
  // A child of an ended context starts ended.
  EXPECT_TRUE(parent.child().done());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto parent = Context::withTimeoutForTest(10ms);
  // Asks for an hour but can't outlive the parent's 10ms.
  auto child = parent.child(Context::Clock::now() + 1h);
  EXPECT_LE(*child.deadline(), *parent.deadline());
  EXPECT_TRUE(child.waitFor(5s));
}

}  // namespace
}  // namespace lagwell
