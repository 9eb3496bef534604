// What Windows has in place of mode bits: the read-only attribute, and the
// .exe suffix that makes a file a program.
#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

namespace fs = std::filesystem;

// A file left read-only (by a copy from a CD, an archive tool, another
// program) is still written over, as a file of ours is on Linux.
TEST(WholeFile, WritesOverAReadOnlyFile) {
  testing::TempDir dir;
  const auto path = dir / "settings.json";
  for (const FileMode mode : {FileMode::Private, FileMode::Shared, FileMode::Executable}) {
    testing::writeFile(path, "older");
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_TRUE(writeFile(path, "newer", mode).ok()) << static_cast<int>(mode);
    EXPECT_EQ(testing::readFile(path), "newer");
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
  }
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove);
  auto f = File::create(path, FileMode::Private);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->write("x").ok());
}

TEST(File, ProgramsAreTheExeFiles) {
  testing::TempDir dir;
  EXPECT_EQ(kExecutableSuffix, ".exe");
  testing::writeFile(dir / "ffmpeg.exe", "MZ");
  testing::writeFile(dir / "FFPROBE.EXE", "MZ");
  testing::writeFile(dir / "ffmpeg", "MZ");
  fs::create_directories(dir / "folder.exe");
  EXPECT_TRUE(isExecutable(dir / "ffmpeg.exe"));
  EXPECT_TRUE(isExecutable(dir / "FFPROBE.EXE"));
  EXPECT_FALSE(isExecutable(dir / "ffmpeg"));
  EXPECT_FALSE(isExecutable(dir / "folder.exe"));
  EXPECT_FALSE(isExecutable(dir / "missing.exe"));
}

}  // namespace
}  // namespace lagwell::platform
