// Mode bits, which only Linux has.
#include <gtest/gtest.h>

#include "platform/drive.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

TEST(TestDrive, NewFoldersAreTheUsersAlone) {
  testing::TempDir dir;
  ASSERT_TRUE(testDrive(dir / "new" / "buffer").ok());
  EXPECT_EQ(std::filesystem::status(dir / "new").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace lagwell::platform
