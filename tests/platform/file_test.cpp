#include "platform/file.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lagwell::platform {
namespace {

namespace fs = std::filesystem;

TEST(WholeFile, WritesReplacesAndReadsBack) {
  testing::TempDir dir;
  const auto path = dir / "a.json";
  ASSERT_TRUE(writeFile(path, "first, longer text", FileMode::Private).ok());
  ASSERT_TRUE(writeFile(path, "second", FileMode::Private, Flush::ToDisk).ok());
  auto text = readFile(path);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "second");

  const uint8_t bytes[] = {0, 1, 0xff};
  ASSERT_TRUE(writeFile(path, std::span<const uint8_t>(bytes), FileMode::Private).ok());
  EXPECT_EQ(*readFile(path), std::string("\x00\x01\xff", 3));
}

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

TEST(WholeFile, Errors) {
  testing::TempDir dir;
  auto missing = readFile(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.error().message().rfind("open " + (dir / "missing").string() + ": ", 0), 0u)
      << missing.error().message();

  auto st = writeFile(dir / "no" / "folder", "x", FileMode::Private);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(std::errc::no_such_file_or_directory));
}

TEST(BackupNames, DropTheExtensionOfTheFileNameOnly) {
  EXPECT_EQ(withoutExtension("/a/settings.json"), "/a/settings");
  EXPECT_EQ(withoutExtension("/a.b/settings"), "/a.b/settings");
  EXPECT_EQ(withoutExtension("/a/settings-test.x.json"), "/a/settings-test.x");
  EXPECT_EQ(withoutExtension("C:\\a.b\\settings"), "C:\\a.b\\settings");
}

}  // namespace
}  // namespace lagwell::platform
