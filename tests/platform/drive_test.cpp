#include "platform/drive.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lagwell::platform {
namespace {

TEST(TestDrive, MeasuresAndCleansUp) {
  testing::TempDir dir;
  auto r = testDrive(dir / "new" / "buffer");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GT(r->writeMBps, 0);
  EXPECT_GT(r->freeGB, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "new" / "buffer"));
}

TEST(TestDrive, Errors) {
  testing::TempDir dir;
  testing::writeFile(dir / "file", "x");
  auto r = testDrive(dir / "file" / "buffer");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("can't use that folder: ", 0), 0u) << r.error().message();

  // The scratch name is taken by a folder: the file can't be made.
  std::filesystem::create_directories(dir / "taken" / "drive-test.tmp");
  r = testDrive(dir / "taken");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("can't write to that folder: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken" / "drive-test.tmp")) << "what was there stays";
}

}  // namespace
}  // namespace lagwell::platform
