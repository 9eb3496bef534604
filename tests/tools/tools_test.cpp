#include "tools/tools.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/this_process.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

// Files that are written again, or replaced, get the time of that: one
// stamped a day back and still so was left alone. (Systems keep the time
// to their own precision, so it comes back only close.)
const fs::file_time_type kDayBack = fs::file_time_type::clock::now() - 24h;
void stampOld(const fs::path& p) { fs::last_write_time(p, kDayBack); }
bool leftAlone(const fs::path& p) {
  const auto t = fs::last_write_time(p);
  return t > kDayBack - 1h && t < kDayBack + 1h;
}

// A tool's file as the system names programs.
fs::path toolFile(const fs::path& dir, const std::string& name) {
  return dir / (name + std::string(platform::kExecutableSuffix));
}

class ToolsInstall : public ::testing::Test {
 protected:
  ToolSet set(const std::string& ffmpeg, const std::string& ffprobe, std::vector<uint8_t>& store) {
    return packToolsForTest({{"ffmpeg", ffmpeg}, {"ffprobe", ffprobe}}, store);
  }
  TempDir cache;
  fs::path bin = cache / "bin";
};

TEST_F(ToolsInstall, UnpacksOnceAndReusesWhatIsThere) {
  std::vector<uint8_t> store;
  const ToolSet s = set("#!/bin/sh\necho ffmpeg\n", "#!/bin/sh\necho probe\n", store);
  ASSERT_EQ(s.version.size(), 12u);
  auto t = installTools(bin, s);
  ASSERT_TRUE(t.ok()) << t.error().message();
  const fs::path ff = toolFile(bin / s.version, "ffmpeg");
  const fs::path probe = toolFile(bin / s.version, "ffprobe");
  EXPECT_EQ((*t)["ffmpeg"], ff.string());
  EXPECT_EQ(readFile(ff), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_EQ(readFile(probe), "#!/bin/sh\necho probe\n");
  EXPECT_TRUE(platform::isExecutable(ff));

  // A second start writes nothing.
  stampOld(ff);
  stampOld(probe);
  ASSERT_TRUE(installTools(bin, s).ok());
  EXPECT_TRUE(leftAlone(ff));
  EXPECT_TRUE(leftAlone(probe));

  // A truncated tool is replaced; the other stays as it was.
  fs::resize_file(ff, 5);
  stampOld(ff);
  ASSERT_TRUE(installTools(bin, s).ok());
  EXPECT_EQ(readFile(ff), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_FALSE(leftAlone(ff));
  EXPECT_TRUE(leftAlone(probe));
  EXPECT_FALSE(fs::exists(ff.string() + ".tmp"));
}

// Tools many times the size of a piece of the unpacking: the one behind a
// file that is there already is unpacked whole; a damaged pack says so and
// leaves no half-written file.
TEST_F(ToolsInstall, LargeToolsComeOutWholeAndADamagedPackSaysSo) {
  std::string ffmpeg(2'300'000, '\0'), ffprobe(1'300'000, '\0');
  for (auto* tool : {&ffmpeg, &ffprobe}) {
    for (size_t i = 0; i < tool->size(); ++i) (*tool)[i] = static_cast<char>(i * 7 ^ i >> 11 ^ tool->size());
  }
  std::vector<uint8_t> store;
  const ToolSet s = set(ffmpeg, ffprobe, store);
  ASSERT_TRUE(installTools(bin, s).ok());
  const fs::path probe = toolFile(bin / s.version, "ffprobe");
  fs::resize_file(probe, 10);
  auto t = installTools(bin, s);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE(readFile(toolFile(bin / s.version, "ffmpeg")) == ffmpeg);
  EXPECT_TRUE(readFile(probe) == ffprobe);

  fs::remove(probe);
  std::vector<uint8_t> damaged = store;
  damaged[damaged.size() / 2] ^= 0xff;
  ToolSet bad = s;
  bad.packed = damaged;
  auto failed = installTools(bin, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("unpack ")) << failed.error().message();
  EXPECT_NE(failed.error().message().find("the packed tools are damaged"), std::string::npos)
      << failed.error().message();
  EXPECT_FALSE(fs::exists(probe));
  EXPECT_FALSE(fs::exists(probe.string() + ".tmp"));
}

TEST_F(ToolsInstall, NewToolsGetANewFolderAndTheOldOneGoes) {
  std::vector<uint8_t> a, b;
  const ToolSet oldSet = set("old ffmpeg", "probe", a);
  const ToolSet newSet = set("new ffmpeg", "probe", b);
  ASSERT_NE(oldSet.version, newSet.version);
  ASSERT_TRUE(installTools(bin, oldSet).ok());
  testing::writeFile(bin / "stray-file", "kept: only folders are tool versions");
  ASSERT_TRUE(installTools(bin, newSet).ok());
  EXPECT_FALSE(fs::exists(bin / oldSet.version));
  EXPECT_EQ(readFile(toolFile(bin / newSet.version, "ffmpeg")), "new ffmpeg");
  EXPECT_TRUE(fs::exists(bin / "stray-file"));
}

TEST_F(ToolsInstall, UnwritableCacheFailsAndToolsComeFromThePath) {
  if (platform::runsAsAdministrator() || !testing::modeBits(cache.path())) {
    // root writes anywhere, and Windows keeps no read-only folders: a file
    // where the folder should be stops it too.
    testing::writeFile(bin, "not a folder");
  } else {
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::vector<uint8_t> store;
  auto t = installTools(bin, set("f", "p", store));
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("mkdir"), std::string::npos) << t.error().message();
  setTools({});
  EXPECT_EQ(toolPath("ffmpeg"), "ffmpeg");
  fs::permissions(bin, fs::perms::owner_all);
}

TEST(ToolsInstallEmbedded, TheBuildsToolsRunAfterUnpacking) {
  const ToolSet& s = embeddedTools();
  if (s.files.empty()) GTEST_SKIP() << "this build carries no tools (scripts/ffmpeg.sh makes them)";
  TempDir cache;
  auto t = installTools(cache / "bin", s);
  ASSERT_TRUE(t.ok()) << t.error().message();
  // bin/<version>/ffmpeg and ffprobe, as the system names programs (.exe).
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    EXPECT_EQ((*t)[tool], toolFile(cache / "bin" / s.version, tool).string());
    EXPECT_TRUE(platform::isExecutable(toolFile(cache / "bin" / s.version, tool))) << tool;
  }
  setTools(*t);
  const RunResult r = run(30s, "ffprobe", {"-hide_banner", "-version"});
  setTools({});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message() << r.output;
  EXPECT_EQ(r.output.rfind("ffprobe version 7.1", 0), 0u) << r.output;
}

}  // namespace
}  // namespace lagwell::relay
