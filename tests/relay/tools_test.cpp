/*
 * Checks that packed tool programs are unpacked into a folder named after their version, reused or
 * repaired on later starts, and then found by the code that runs them. A ToolSet goes through
 * installTools, the map it returns goes to setTools, and run or toolPath then look names up there.
 * That map outlives a single call, so tests that fill it empty it again. The run tests use a fake
 * script and system commands, so they need no real ffmpeg.
 */
#include "relay/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

// Tells whether a file was touched: a new inode shows it was replaced, a new mtime that it was
// rewritten in place.
struct Stamp {
  ino_t ino;
  int64_t mtime;
};
Stamp stamp(const fs::path& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  return {sb.st_ino, sb.st_mtim.tv_sec * 1000000000LL + sb.st_mtim.tv_nsec};
}

class ToolsInstall : public ::testing::Test {
 protected:
  ToolSet set(const std::string& ffmpeg, const std::string& ffprobe, std::vector<uint8_t>& store) {
    return packTools({{"ffmpeg", ffmpeg}, {"ffprobe", ffprobe}}, store);
  }
  TempDir cache;
  // Built from cache, so it must stay declared after it. Nothing creates the folder here;
  // installTools has to.
  fs::path bin = cache / "bin";
};

TEST_F(ToolsInstall, UnpacksOnceAndReusesWhatIsThere) {
  std::vector<uint8_t> store;
  const ToolSet s = set("#!/bin/sh\necho ffmpeg\n", "#!/bin/sh\necho probe\n", store);
  ASSERT_EQ(s.version.size(), 12u);
  auto t = installTools(bin, s);
  ASSERT_TRUE(t.ok()) << t.error().message();
  const fs::path ff = bin / s.version / "ffmpeg";
  EXPECT_EQ((*t)["ffmpeg"], ff.string());
  EXPECT_EQ(readFile(ff), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_EQ(readFile(bin / s.version / "ffprobe"), "#!/bin/sh\necho probe\n");
  EXPECT_EQ(fs::status(ff).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // A second start writes nothing.
  const Stamp before = stamp(ff);
  ASSERT_TRUE(installTools(bin, s).ok());
  const Stamp after = stamp(ff);
  EXPECT_EQ(before.ino, after.ino);
  EXPECT_EQ(before.mtime, after.mtime);

  // A truncated tool is replaced; the other stays as it was.
  const Stamp probeBefore = stamp(bin / s.version / "ffprobe");
  // Five bytes leave "#!/bi" under an unchanged version folder, so a check that the file merely
  // exists would not notice the damage.
  fs::resize_file(ff, 5);
  ASSERT_TRUE(installTools(bin, s).ok());
  EXPECT_EQ(readFile(ff), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_EQ(stamp(bin / s.version / "ffprobe").ino, probeBefore.ino);
  EXPECT_FALSE(fs::exists(ff.string() + ".tmp"));
}

TEST_F(ToolsInstall, NewToolsGetANewFolderAndTheOldOneGoes) {
  std::vector<uint8_t> a, b;
  const ToolSet oldSet = set("old ffmpeg", "probe", a);
  const ToolSet newSet = set("new ffmpeg", "probe", b);
  // Only the ffmpeg content differs between the sets, so the version has to depend on what the
  // tools contain and not just on their names.
  ASSERT_NE(oldSet.version, newSet.version);
  ASSERT_TRUE(installTools(bin, oldSet).ok());
  testing::writeFile(bin / "stray-file", "kept: only folders are tool versions");
  ASSERT_TRUE(installTools(bin, newSet).ok());
  EXPECT_FALSE(fs::exists(bin / oldSet.version));
  EXPECT_EQ(readFile(bin / newSet.version / "ffmpeg"), "new ffmpeg");
  EXPECT_TRUE(fs::exists(bin / "stray-file"));
}

TEST_F(ToolsInstall, UnwritableCacheFailsAndToolsComeFromThePath) {
  if (::geteuid() == 0) {
    // root writes anywhere: a file where the folder should be stops it too.
    testing::writeFile(bin, "not a folder");
  } else {
    fs::create_directories(bin);
    // Without the write bit no version folder can be made inside, which gives the same mkdir error
    // as the root branch.
    fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::vector<uint8_t> store;
  auto t = installTools(bin, set("f", "p", store));
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("mkdir"), std::string::npos) << t.error().message();
  setTools({});
  // With an empty map the bare name comes back, which leaves the lookup to PATH.
  EXPECT_EQ(toolPath("ffmpeg"), "ffmpeg");
  fs::permissions(bin, fs::perms::owner_all);
}

TEST(ToolsInstallEmbedded, TheBuildsToolsRunAfterUnpacking) {
  const ToolSet& s = embeddedTools();
  if (s.files.empty()) GTEST_SKIP() << "this build carries no tools (scripts/ffmpeg.sh makes them)";
  TempDir cache;
  auto t = installTools(cache / "bin", s);
  ASSERT_TRUE(t.ok()) << t.error().message();
  setTools(*t);
  const RunResult r = run(30s, "ffprobe", {"-hide_banner", "-version"});
  // Reset before the assertions, because a failing ASSERT returns at once and would leave later
  // tests with paths into a deleted folder.
  setTools({});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message() << r.output;
  EXPECT_EQ(r.output.rfind("ffprobe version 7.1", 0), 0u) << r.output;
}

// run puts the thread limits before an ffmpeg's arguments and kills at the
// time-out.
TEST(ToolsRun, ArgumentsAndTimeOut) {
  TempDir dir;
  const fs::path fake = dir / "ffmpeg";
  // The script prints its own arguments, so the output shows exactly what run passed on.
  testing::writeFile(fake, "#!/bin/sh\necho \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  setTools({{"ffmpeg", fake.string()}});
  const RunResult r = run(10s, "ffmpeg", {"-i", "x"});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.output, "-filter_threads 2 -filter_complex_threads 2 -i x\n");
  setTools({});

  const auto t0 = std::chrono::steady_clock::now();
  const RunResult slow = run(200ms, "sleep", {"30"});
  ASSERT_FALSE(slow.status.ok());
  EXPECT_EQ(slow.status.error().message(), "signal: killed (context deadline exceeded)");
  // The bound is loose enough for a busy machine, yet far below the 30 seconds that waiting for
  // sleep to end would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  const RunResult missing = run(1s, "lagwell-no-such-tool", {});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().message(), "start lagwell-no-such-tool: No such file or directory");
}

}  // namespace
}  // namespace lagwell::relay
