// The OBS script run by LuaJIT, with Linux's shell, /proc and flock around
// it to see what it starts and what that inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/obs_files.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The script in LuaJIT with a stand-in for OBS's scripting module: it starts
// the program when it isn't running, leaves a running one alone, and asks it
// to quit when OBS shuts its scripts down; what it starts holds nothing OBS
// has open but the standard streams.
class ObsScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("luajit")) GTEST_SKIP() << "needs luajit";
    // A stand-in for Lagwell that notes its arguments; its path has a space and non-ASCII letters.
    exe = dir / "Mes programmes" / "lagwell dé";
    fs::create_directories(exe.parent_path());
    // It notes who started it (the script itself, no shell in between) and
    // whether it holds the file OBS keeps open.
    testing::writeFile(
        exe, "#!/bin/sh\necho \"$@ $(cat /proc/$PPID/comm) holds=$(ls -l /proc/$$/fd | grep -c held)\" >> \"" +
                 (dir / "calls").string() + "\"\n");
    ::chmod(exe.c_str(), 0755);
    auto s = writeScript(dir.path(), exe);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(testing::modeBits(*s), 0600u);
    testing::writeFile(dir / "host.lua", R"(
      local events, buttons = {}, {}
      obslua = {
        LOG_WARNING = 200, OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN = 23,
        script_log = function(level, text) print("LOG " .. text) end,
        obs_frontend_add_event_callback = function(f) events[#events + 1] = f end,
        obs_properties_create = function() return {} end,
        obs_properties_add_button = function(p, name, label, f) buttons[name] = f end,
        timer_add = function() end, timer_remove = function() end,
      }
      function script_path() return arg[1] end
      -- Open in OBS and not close-on-exec, as OBS's own connection to Lagwell is.
      held = assert(io.open(arg[1] .. "held", "w"))
      dofile(arg[1] .. "lagwell.lua")
      assert(script_description():find("Starts Lagwell with OBS and closes it when OBS closes.", 1, true))
      script_load({})
      script_properties()
      if arg[2] == "close" then buttons.close_now() end
      for _, f in ipairs(events) do f(obslua.OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) end
      os.execute("sleep 1")  -- OBS stays up a moment, so its children still name it as their parent
    )");
  }
  // Runs the host and returns the calls once `lines` of them arrived (the
  // starts don't wait for their children).
  std::string runHost(const std::string& what, size_t lines) {
    std::string err;
    EXPECT_EQ(testing::runProgram({"luajit", (dir / "host.lua").string(), dir.path().string() + "/", what}, dir.path(),
                                  30s, &err),
              0)
        << err;
    const auto calls = [&] { return fs::exists(dir / "calls") ? testing::readFile(dir / "calls") : std::string(); };
    testing::eventually(
        [&] {
          const auto got = calls();
          return static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= lines;
        },
        5s);
    return calls();
  }

  testing::TempDir dir;
  fs::path exe;
};

TEST_F(ObsScript, StartsLagwellWhenItIsNotRunning) {
  // Nothing holds the lock: OBS starting starts Lagwell; shutting down asks nothing.
  EXPECT_EQ(runHost("", 1), "lagwell:obs luajit holds=0\n");
}

TEST_F(ObsScript, LeavesARunningCopyAloneAndClosesItWithOBS) {
  const int fd = ::open((dir / "lagwell.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto calls = runHost("close", 2);
  EXPECT_TRUE(calls == "lagwell:close luajit holds=0\nlagwell:quit luajit holds=0\n" ||
              calls == "lagwell:quit luajit holds=0\nlagwell:close luajit holds=0\n")
      << calls;
  ::close(fd);
}

}  // namespace
}  // namespace lagwell::app
