#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

// What the spool's mark needs: a new file locked from before its first
// byte, readable while locked, the lock seen by every other holder (a second
// lock of this process too) and gone with its FileLock.
TEST(FileLock, ANewFileIsHeldAndStaysReadable) {
  testing::TempDir dir;
  const auto file = dir / "mark";
  auto held = FileLock::create(file, "run 42\n");
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_NE(*held, nullptr);
  const auto text = readFile(file);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "run 42\n");
  auto other = FileLock::tryLock(file);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(*other, nullptr);
  held->reset();
  auto freed = FileLock::tryLock(file);
  ASSERT_TRUE(freed.ok()) << freed.error().message();
  EXPECT_NE(*freed, nullptr);
}

TEST(FileLock, CreateTakesNoFileThatIsThere) {
  testing::TempDir dir;
  testing::writeFile(dir / "mark", "someone's");
  EXPECT_FALSE(FileLock::create(dir / "mark", "run 42\n").ok());
  EXPECT_EQ(*readFile(dir / "mark"), "someone's");
  EXPECT_FALSE(FileLock::tryLock(dir / "missing").ok());
}

}  // namespace
}  // namespace lagwell::platform
