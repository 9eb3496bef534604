// The swap with the programs running, as they are during an update: Windows
// moves a running program file but won't delete or write over it.
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/path.h"
#include "platform/process.h"
#include "support/release_server.h"
#include "support/support.h"
#include "update/swap.h"

namespace lagwell::update {
namespace {

namespace fs = std::filesystem;

// A program that runs until it is killed: the tests' child tool, with bytes
// after its image that tell the two versions apart.
std::string version(const std::string& mark) { return testing::readFile(LAGWELL_CHILD_TOOL) + mark; }

std::unique_ptr<platform::Process> run(const fs::path& exe, const Context& ctx) {
  auto p = platform::Process::start({.argv = {utf8FromPath(exe), "sleep", "60"}}, ctx);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// The old copy runs while it puts the new one in place; the new one runs when
// the update is undone (it didn't hand over), and goes aside instead of away.
TEST(SwapWhileRunning, MovesRunningProgramsAside) {
  testing::TempDir dir;
  const fs::path exe = dir / "Lagwell.exe", downloaded = dir / "Lagwell-0.1.1.part";
  const std::string oldBytes = version("old"), newBytes = version("new");
  testing::writeFile(exe, oldBytes);
  testing::writeFile(downloaded, newBytes);
  const Context ctx = Context().child();
  auto old = run(exe, ctx);
  ASSERT_NE(old, nullptr);

  auto undo = swapExecutable(exe, downloaded, testing::sha256Hex(newBytes));
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(testing::readFile(exe), newBytes);
  EXPECT_EQ(testing::readFile(dir / "Lagwell.old.exe"), oldBytes);

  auto next = run(exe, ctx);
  ASSERT_NE(next, nullptr);
  auto st = (*undo)();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::readFile(exe), oldBytes);
  EXPECT_FALSE(fs::exists(dir / "Lagwell.old.exe"));
  ctx.cancel();
}

}  // namespace
}  // namespace lagwell::update
