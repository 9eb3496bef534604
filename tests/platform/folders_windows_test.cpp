#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

namespace fs = std::filesystem;

TEST(Folders, AreTheUsersKnownFolders) {
  auto config = configDir();
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->filename(), "Roaming");
  EXPECT_EQ(*programDir(), *config / "Lagwell");
  const auto cache = cacheDir();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->filename(), "Local");
  EXPECT_EQ(cache->parent_path(), config->parent_path()) << "both under AppData";
  const auto videos = videosDir();
  ASSERT_TRUE(videos);
  EXPECT_TRUE(fs::is_directory(*videos)) << videos->string();
  EXPECT_TRUE(fs::is_directory(tempDir()));
  EXPECT_TRUE(fs::is_directory(*homeDir()));
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->filename(), "platform_tests.exe");
}

TEST(Folders, MakeDirsMakesParentsAndStopsAtAFile) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "a" / "b" / "c", kSharedFolder).ok());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(makePrivateDir(dir / "a" / "b").ok()) << "a folder that is there already";
  ASSERT_TRUE(makePrivateDir(dir / "p" / "q").ok());
  EXPECT_TRUE(fs::is_directory(dir / "p" / "q"));

  testing::writeFile(dir / "file", "x");
  EXPECT_FALSE(makeDirs(dir / "file" / "sub", kSharedFolder).ok());
  EXPECT_FALSE(makePrivateDir(dir / "file").ok());
}

}  // namespace
}  // namespace lagwell::platform
