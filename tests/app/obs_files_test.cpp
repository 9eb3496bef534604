#include "app/obs_files.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/path.h"
#include "support/support.h"

namespace lagwell::app {
namespace {

namespace fs = std::filesystem;

TEST(ObsFiles, Fill) {
  EXPECT_EQ(fill("a {{EXE}} b {{EXE}}", "{{EXE}}", "/x y", false), "a /x y b {{EXE}}");
  EXPECT_EQ(fill("{{P}}{{P}} {{P}}", "{{P}}", "{{P}}!", true), "{{P}}!{{P}}! {{P}}!")
      << "no endless loop on a value that holds the name";
  EXPECT_EQ(fill("none", "{{P}}", "x", true), "none");
}

TEST(ObsFiles, DockPage) {
  testing::TempDir dir;
  testing::writeFile(dir / "dock.html", std::string(100000, 'x'));  // an older, longer one is replaced whole
  fs::permissions(dir / "dock.html", fs::perms(0644));
  auto url = writeDock(dir.path(), "http://lagwell.localhost:8090/tok/?dock", "http://lagwell.localhost:8090/ping.gif");
  ASSERT_TRUE(url.ok()) << url.error().message();
  // Three slashes and the file's path with forward ones ("file:///C:/..." on Windows).
  ASSERT_TRUE(url->starts_with("file:///")) << *url;
  EXPECT_EQ(url->find('\\'), std::string::npos) << *url;
  std::string path = url->substr(7);
  if (path.size() > 2 && path[2] == ':') path.erase(0, 1);
  EXPECT_TRUE(fs::equivalent(path, dir / "dock.html")) << *url;
  const auto page = testing::readFile(dir / "dock.html");
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find("'http://lagwell.localhost:8090/tok/?dock'"), std::string::npos);
  EXPECT_NE(page.find("'http://lagwell.localhost:8090/ping.gif'"), std::string::npos);
  EXPECT_NE(page.find("<title>Lagwell dock</title>"), std::string::npos);
  EXPECT_EQ(page.find("xxxx"), std::string::npos);
  if (const auto bits = testing::modeBits(dir / "dock.html")) {
    EXPECT_EQ(*bits, 0600u);
  }
  EXPECT_FALSE(writeDock(dir / "missing", "a", "b").ok());
}

// The script names the program once, as it is, inside a Lua long string: a
// path with spaces, non-ASCII letters and (on Windows) backslashes needs no
// escaping there.
TEST(ObsFiles, ScriptNamesTheProgram) {
  testing::TempDir dir;
  const fs::path exe = dir.path() / pathFromUtf8("Mes programmes dé Łódź") / "Lagwell.exe";
  auto path = writeScript(dir.path(), exe);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, dir / "lagwell.lua");
  const auto script = testing::readFile(*path);
  const std::string named = "local exe = [==[" + utf8FromPath(exe) + "]==]";
  EXPECT_NE(script.find(named), std::string::npos) << script;
  EXPECT_EQ(script.find(named, script.find(named) + 1), std::string::npos);
  EXPECT_EQ(script.find("{{"), std::string::npos);
  if (const auto bits = testing::modeBits(*path)) {
    EXPECT_EQ(*bits, 0600u);
  }
}

TEST(ObsFiles, TestRunWritesNothing) {
  testing::TempDir dir;
  testing::writeFile(dir / "dock.html", "keep");
  App app;
  app.testRun = true;
  app.writeFiles(dir.path());
  EXPECT_EQ(testing::readFile(dir / "dock.html"), "keep");
  EXPECT_FALSE(fs::exists(dir / "lagwell.lua"));
  EXPECT_EQ(app.dockURL, "");
  EXPECT_EQ(app.scriptPath, "");
}

}  // namespace
}  // namespace lagwell::app
