// The harness the tests start their peers with, on both systems.
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/support.h"

namespace lagwell::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTool = LAGWELL_CHILD_TOOL;

// Output lands in the files, variables are set over ours or removed, and
// the exit status comes back.
TEST(Child, RunsWithItsEnvironmentAndOutputFiles) {
  TempDir dir;
  ScopedEnv gone("LAGWELL_CHILD_GONE", "here");
  ScopedEnv kept("LAGWELL_CHILD_KEPT", "kept");
  Child c({kTool, "env", "LAGWELL_CHILD_SET", "new ü", "env", "LAGWELL_CHILD_KEPT", "kept", "env", "LAGWELL_CHILD_GONE",
           "", "out", "to out", "err", "to err", "exit", "7"},
          dir.path(), {{"LAGWELL_CHILD_SET", "new ü"}, {"LAGWELL_CHILD_GONE", std::nullopt}});
  EXPECT_EQ(c.wait(10s), 7);
  EXPECT_EQ(c.out(), "to out\n");
  EXPECT_EQ(c.err(), "to err\n");
}

TEST(Child, KilledEndsWith128PlusTheSignal) {
  TempDir dir;
  Child c({kTool, "sleep", "30"}, dir.path());
  EXPECT_EQ(c.wait(50ms), std::nullopt);
  EXPECT_TRUE(c.running());
  c.kill(15);
  EXPECT_EQ(c.wait(10s), 128 + 15);
  EXPECT_FALSE(c.running());
}

}  // namespace
}  // namespace lagwell::testing
