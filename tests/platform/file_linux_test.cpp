// Mode bits, which only Linux has (see file_windows_test.cpp for Windows).
#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

namespace fs = std::filesystem;

// An older file keeps nothing of its rights: a token or settings file that
// was readable by others is private once written again.
TEST(WholeFile, GivesTheModeToNewAndOlderFiles) {
  const struct {
    FileMode mode;
    fs::perms want;
  } cases[] = {
      {FileMode::Private, fs::perms(0600)},
      {FileMode::Shared, fs::perms(0644)},
      {FileMode::Executable, fs::perms(0755)},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const auto fresh = dir / "fresh";
    const auto older = dir / "older";
    fs::remove(fresh);
    ASSERT_TRUE(writeFile(fresh, "x", c.mode).ok());
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, c.want) << static_cast<int>(c.mode);
    testing::writeFile(older, "x");
    fs::permissions(older, fs::perms(0666));
    ASSERT_TRUE(writeFile(older, "y", c.mode).ok());
    EXPECT_EQ(fs::status(older).permissions() & fs::perms::all, c.want) << static_cast<int>(c.mode);
  }
}

TEST(File, CreatedFileIsPrivate) {
  testing::TempDir dir;
  auto f = File::create(dir / "000001.seg", FileMode::Private);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(fs::status(dir / "000001.seg").permissions() & fs::perms::all, fs::perms(0600));
}

}  // namespace
}  // namespace lagwell::platform
