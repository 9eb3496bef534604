#include "platform/pid.h"

#include <gtest/gtest.h>

namespace lagwell::platform {
namespace {

TEST(Pid, OwnProcessRunsAndImpossibleIdsDont) {
  EXPECT_GT(currentProcessId(), 0);
  EXPECT_TRUE(processRunning(currentProcessId()));
  for (const int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) EXPECT_FALSE(processRunning(pid)) << pid;
}

}  // namespace
}  // namespace lagwell::platform
