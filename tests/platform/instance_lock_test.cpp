#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.h"

namespace lagwell::platform {
namespace {

// flock locks belong to the open file, so a second open in the same process
// sees the lock just as another process would.
TEST(InstanceLock, SecondHolderSeesItTakenUntilReleased) {
  testing::TempDir dir;
  const auto file = dir / kLockFileName;
  auto first = InstanceLock::tryAcquire(file);
  ASSERT_TRUE(first.ok());
  ASSERT_NE(first->get(), nullptr);
  auto second = InstanceLock::tryAcquire(file);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->get(), nullptr);
  first->reset();
  auto third = InstanceLock::tryAcquire(file);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->get(), nullptr);
}

TEST(InstanceLock, CrashedHolderLeavesNoStaleLock) {
  testing::TempDir dir;
  const auto file = dir / kLockFileName;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = InstanceLock::tryAcquire(file);
    ::_exit(lock.ok() && *lock ? 0 : 1);  // ends without releasing anything
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto lock = InstanceLock::tryAcquire(file);
  ASSERT_TRUE(lock.ok());
  EXPECT_NE(lock->get(), nullptr);
}

TEST(InstanceLock, UnwritableFolderIsAnError) {
  auto lock = InstanceLock::tryAcquire("/nonexistent-folder/lagwell.lock");
  EXPECT_FALSE(lock.ok());
}

}  // namespace
}  // namespace lagwell::platform
