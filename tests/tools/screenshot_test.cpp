// The delay screen's page drawn by a browser: over its DevTools pipe, or with
// its screenshot switch.
#include "tools/screenshot.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/this_process.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// --- the screenshot ------------------------------------------------------

TEST(SlateScreenshot, WaitsForTheFileToSettle) {
  if (!testing::haveProgram("sh")) GTEST_SKIP() << "the stand-in browser is a shell script";
  TempDir dir;
  const fs::path png = dir / "page.png";
  // A browser that writes its picture in steps, after it has ended.
  const fs::path fake = dir / "browser";
  testing::writeFile(
      fake,
      "#!/bin/sh\n"
      "for a in \"$@\"; do echo \"$a\" >> \"" +
          (dir / "args").string() +
          "\"; done\n"
          "out=" +
          png.string() +
          "\n"
          "( for i in 1 2 3 4 5 6 7 8; do printf 0123456789 >> \"$out\"; sleep 0.1; done ) >/dev/null 2>&1 &\n");
  fs::permissions(fake, fs::perms(0755));
  testing::writeFile(png, "old picture");
  auto st = screenshotThroughFlagForTest("http://127.0.0.1:1/view/slate", 1080, 1920, png, dir / "profile", Context(),
                                         {(dir / "absent").string(), fake.string(), "/usr/bin/chromium"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(fs::file_size(png), 80u) << "done only when the size stopped changing";
  const std::string args = testing::readFile(dir / "args");
  for (const std::string& want : std::vector<std::string>{
           "--headless=new\n", "--user-data-dir=" + (dir / "profile").string() + "\n", "--window-size=1080,1920\n",
           "--virtual-time-budget=3000\n", "--screenshot=" + png.string() + "\n", "http://127.0.0.1:1/view/slate\n"}) {
    EXPECT_TRUE(contains(args, want)) << want << " in\n" << args;
  }
  EXPECT_EQ(contains(args, "--no-sandbox"), platform::runsAsAdministrator());
}

TEST(SlateScreenshot, NoBrowserAndABrowserThatDrawsNothing) {
  TempDir dir;
  for (auto* way : {screenshotThroughFlagForTest, screenshotThroughPipeForTest}) {
    auto st = way("http://x/slate", 10, 10, dir / "p.png", dir / "profile", Context(), {(dir / "absent").string()});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no Edge or Chrome found");
  }
  if (!testing::haveProgram("sh")) GTEST_SKIP() << "the stand-in browser is a shell script";
  const fs::path fake = dir / "quiet";
  testing::writeFile(fake, "#!/bin/sh\necho cannot open display\nexit 3\n");
  fs::permissions(fake, fs::perms(0755));
  // Through the pipe the browser's end is seen at once.
  {
    auto st = screenshotThroughPipeForTest("http://x/slate", 10, 10, dir / "p.png", dir / "profile", Context(),
                                           {fake.string()});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "quiet ended before it answered Target.getTargets: exit status 3 cannot open display");
  }
  // With the switch, a browser that ends without a picture is given the full
  // twenty seconds.
  auto st = screenshotThroughFlagForTest("http://x/slate", 10, 10, dir / "p.png", dir / "profile", Context(),
                                         {fake.string()});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "quiet drew nothing in 20 s: exit status 3 cannot open display");
}

// A browser that won't be driven over the pipe but takes its own picture.
TEST(SlateScreenshot, ABrowserWithoutThePipeDrawsWithTheSwitch) {
  if (!testing::haveProgram("sh")) GTEST_SKIP() << "the stand-in browser is a shell script";
  TempDir dir;
  const fs::path fake = dir / "nopipe";
  testing::writeFile(fake,
                     "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --screenshot=*) printf picture > "
                     "\"${a#--screenshot=}\";; esac; done\n");
  fs::permissions(fake, fs::perms(0755));
  testing::LogCapture log;
  auto st = takeScreenshot("http://x/slate", 10, 10, dir / "p.png", dir / "profile", Context(), {fake.string()});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(testing::readFile(dir / "p.png"), "picture");
  EXPECT_TRUE(
      log.contains("delay screen: nopipe ended before it answered Target.getTargets: exit status 0; the "
                   "browser's screenshot switch instead"));
}

TEST(SlateScreenshot, ABrowserThatRefusesOverThePipe) {
  if (!testing::haveProgram("sh")) GTEST_SKIP() << "the stand-in browser is a shell script";
  TempDir dir;
  // Answers the first command with an error, as a browser does for one it
  // doesn't know.
  const fs::path fake = dir / "refuses";
  testing::writeFile(fake,
                     "#!/bin/sh\nprintf '{\"id\":1,\"error\":{\"message\":\"no such method\"}}\\0' >&4\nsleep 1\n");
  fs::permissions(fake, fs::perms(0755));
  // It was heard, so its own switch is not tried.
  auto st = takeScreenshot("http://x/slate", 10, 10, dir / "p.png", dir / "profile", Context(), {fake.string()});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Target.getTargets: no such method");
  EXPECT_FALSE(fs::exists(dir / "p.png"));
}

}  // namespace
}  // namespace lagwell::relay
