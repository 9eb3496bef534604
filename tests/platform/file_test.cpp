#include "platform/file.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/path.h"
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

// Names are UTF-8 inside the program; the system gets them in its own form
// and errors name them in UTF-8 again.
TEST(WholeFile, NamesOutsideAscii) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / pathFromUtf8("Grüße ✓");
  fs::create_directories(folder);
  const fs::path path = folder / pathFromUtf8("日本.json");
  ASSERT_TRUE(writeFile(path, "one", FileMode::Private).ok());
  ASSERT_TRUE(writeFile(folder / "next.tmp", "two", FileMode::Private).ok());
  ASSERT_TRUE(replaceFile(folder / "next.tmp", path).ok());
  EXPECT_EQ(*readFile(path), "two");
  auto made = createTempFile(folder, "ß-", ".flv");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->parent_path(), folder);

  auto missing = readFile(folder / pathFromUtf8("fehlt-ü"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("Grüße ✓"), std::string::npos) << missing.error().message();
  EXPECT_NE(missing.error().message().find("fehlt-ü"), std::string::npos) << missing.error().message();
}

TEST(BackupNames, DropTheExtensionOfTheFileNameOnly) {
  EXPECT_EQ(withoutExtension("/a/settings.json"), "/a/settings");
  EXPECT_EQ(withoutExtension("/a.b/settings"), "/a.b/settings");
  EXPECT_EQ(withoutExtension("/a/settings-test.x.json"), "/a/settings-test.x");
  EXPECT_EQ(withoutExtension("C:\\a.b\\settings"), "C:\\a.b\\settings");
}

// Segments of the delay spool are written and read at offsets by different
// threads; a read past what was written must fail, never return short.
TEST(File, ReadsAndWritesAtOffsets) {
  testing::TempDir dir;
  auto f = File::create(dir / "000001.seg", FileMode::Private);
  ASSERT_TRUE(f.ok()) << f.error().message();
  const std::string a = "first body", b = "second";
  ASSERT_TRUE(f->writeAt(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), 10).ok());
  ASSERT_TRUE(f->writeAt(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()), 0).ok());
  std::vector<uint8_t> got(6);
  ASSERT_TRUE(f->readAt(got, 10).ok());
  EXPECT_EQ(std::string(got.begin(), got.end()), "second");
  ASSERT_TRUE(f->readAt(std::span(got).first(5), 0).ok());
  EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "first");

  auto past = f->readAt(got, 12);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "read " + (dir / "000001.seg").string() + ": unexpected end of file");
}

// A tool or a new program is written beside its real name and then put in
// its place: an older file there is replaced, not kept or merged.
TEST(File, ReplaceTakesThePlaceOfAnOlderFile) {
  testing::TempDir dir;
  testing::writeFile(dir / "ffmpeg", "older and longer");
  testing::writeFile(dir / "ffmpeg.tmp", "new");
  ASSERT_TRUE(replaceFile(dir / "ffmpeg.tmp", dir / "ffmpeg").ok());
  EXPECT_EQ(testing::readFile(dir / "ffmpeg"), "new");
  EXPECT_FALSE(fs::exists(dir / "ffmpeg.tmp"));

  auto st = replaceFile(dir / "ffmpeg.tmp", dir / "ffmpeg");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(testing::readFile(dir / "ffmpeg"), "new");
}

// Probe files of streams probed at once must never share a name, and the
// tools that read them go by the suffix.
TEST(File, TemporaryFilesGetNamesOfTheirOwn) {
  testing::TempDir dir;
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    auto made = createTempFile(dir.path(), "probe-", ".flv");
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(made->parent_path(), dir.path());
    const std::string name = made->filename().string();
    EXPECT_EQ(name.rfind("probe-", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".flv")) << name;
    EXPECT_GT(name.size(), std::string("probe-.flv").size()) << name;
    EXPECT_TRUE(fs::is_regular_file(*made));
    EXPECT_TRUE(seen.insert(*made).second) << name;
  }
  EXPECT_FALSE(createTempFile(dir / "missing", "probe-", ".flv").ok());
}

}  // namespace
}  // namespace lagwell::platform
