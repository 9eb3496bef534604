#include "update/swap.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/release_server.h"
#include "support/support.h"

namespace lagwell::update {
namespace {

namespace fs = std::filesystem;

// The program as the system names it, and its copies beside it
// ("lagwell.old", "Lagwell.old.exe" on Windows).
const std::string kProgram = "lagwell" + std::string(platform::kExecutableSuffix);
std::string beside(const std::string& what) { return "lagwell." + what + std::string(platform::kExecutableSuffix); }

// The executable is swapped and put back; a file that changed after writing
// and an executable that can't be moved leave the program where it was.
TEST(Swap, ExchangesAndUndoes) {
  testing::TempDir dir;
  const fs::path exe = dir / kProgram, downloaded = dir / "Lagwell-0.1.1.part";
  testing::writeFile(exe, "old program");
  testing::writeFile(downloaded, "new program");
  auto undo = swapExecutable(exe, downloaded, testing::sha256Hex("new program"));
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(testing::readFile(exe), "new program");
  EXPECT_EQ(testing::readFile(dir / beside("old")), "old program");
  EXPECT_FALSE(fs::exists(dir / beside("new")));
  EXPECT_TRUE(platform::isExecutable(exe));

  ASSERT_TRUE((*undo)());
  EXPECT_EQ(testing::readFile(exe), "old program");
  EXPECT_FALSE(fs::exists(dir / beside("old")));
}

TEST(Swap, RefusesAChangedFile) {
  testing::TempDir dir;
  const fs::path exe = dir / kProgram, downloaded = dir / "Lagwell-0.1.1.part";
  testing::writeFile(exe, "old program");
  testing::writeFile(downloaded, "changed on the way");
  auto undo = swapExecutable(exe, downloaded, testing::sha256Hex("new program"));
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message(), "the new file was changed or removed after writing it (antivirus?)");
  EXPECT_EQ(testing::readFile(exe), "old program");
  EXPECT_FALSE(fs::exists(dir / beside("new")));
}

TEST(Swap, GivesUpWhenTheExecutableCantMove) {
  testing::TempDir dir;
  const fs::path exe = dir / kProgram, downloaded = dir / "Lagwell-0.1.1.part";
  testing::writeFile(exe, "old program");
  testing::writeFile(downloaded, "new program");
  // A folder in the way of the old copy's name can't be replaced by a file.
  fs::create_directories(dir / beside("old") / "busy");
  const auto started = std::chrono::steady_clock::now();
  auto undo = swapExecutable(exe, downloaded, testing::sha256Hex("new program"));
  ASSERT_FALSE(undo);
  EXPECT_TRUE(undo.error().message().starts_with("can't move the running Lagwell aside (")) << undo.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * kRenameWait);
  EXPECT_EQ(testing::readFile(exe), "old program");
  EXPECT_FALSE(fs::exists(dir / beside("new")));
}

}  // namespace
}  // namespace lagwell::update
