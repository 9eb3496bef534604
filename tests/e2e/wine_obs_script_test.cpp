// The OBS script that lagwell.exe writes, run under Wine in a luajit.exe (as
// OBS runs it in its LuaJIT) with a stand-in for OBS's scripting module, and
// the real lagwell.exe installed in a folder whose name has spaces and
// non-ASCII letters. scripts/windows.sh runs these with
// LAGWELL_WINDOWS_BINARY, LAGWELL_WINDOWS_LUAJIT and WINEPREFIX set and its
// Wine server up; without them they are skipped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/program_test.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::readFile;

// OBS's stand-in. It puts itself in a job, which counts every process
// started from it, and holds an inheritable handle to a named event, which
// outlives it only if a child inherited the handle. arg[1] is the folder of
// lagwell.lua, arg[2] the event's name, and what follows is what OBS does
// after loading the script: "close" (the script's close button),
// "shutdown" (OBS closing). Its own declarations keep out of the script's,
// which shares its C namespace.
constexpr const char* kHost = R"(
local ffi = require("ffi")
ffi.cdef[[
  typedef struct { uint32_t length; void *descriptor; int inherit; } host_security;
  typedef struct { int64_t times[4]; uint32_t faults, total, active, terminated; } host_accounting;
  void *CreateEventW(host_security *security, int manual, int initial, const uint16_t *name);
  void *CreateJobObjectW(void *security, const uint16_t *name);
  int AssignProcessToJobObject(void *job, void *process);
  void *GetCurrentProcess(void);
  int QueryInformationJobObject(void *job, int class, void *info, uint32_t size, uint32_t *written);
]]
local function ascii16(text)
  local w = ffi.new("uint16_t[?]", #text + 1)
  for i = 1, #text do w[i - 1] = text:byte(i) end
  return w
end
local job = ffi.C.CreateJobObjectW(nil, nil)
assert(job ~= nil and ffi.C.AssignProcessToJobObject(job, ffi.C.GetCurrentProcess()) ~= 0, "job")
held = ffi.C.CreateEventW(ffi.new("host_security", ffi.sizeof("host_security"), nil, 1), 1, 0, ascii16(arg[2]))
assert(held ~= nil, "event")

local events, buttons = {}, {}
obslua = {
  LOG_WARNING = 200, OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN = 23,
  script_log = function(level, text) print("LOG " .. text) end,
  obs_frontend_add_event_callback = function(f) events[#events + 1] = f end,
  obs_properties_create = function() return {} end,
  obs_properties_add_button = function(p, name, label, f) buttons[name] = f end,
}
dofile(arg[1] .. "lagwell.lua")
assert(script_description():find("Starts Lagwell with OBS and closes it when OBS closes.", 1, true))
script_load({})
script_properties()
for i = 3, #arg do
  if arg[i] == "close" then buttons.close_now() end
  if arg[i] == "shutdown" then
    for _, f in ipairs(events) do f(obslua.OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) end
  end
end
local count = ffi.new("host_accounting")
assert(ffi.C.QueryInformationJobObject(job, 1, count, ffi.sizeof(count), nil) ~= 0, "accounting")
print("started " .. (count.total - 1))
)";

// Prints whether a named event (arg[1]) exists: some process holds it.
constexpr const char* kHeld = R"(
local ffi = require("ffi")
ffi.cdef[[ void *OpenEventW(uint32_t access, int inherit, const uint16_t *name); ]]
local w = ffi.new("uint16_t[?]", #arg[1] + 1)
for i = 1, #arg[1] do w[i - 1] = arg[1]:byte(i) end
print(ffi.C.OpenEventW(0x00100000, 0, w) ~= nil and "held" or "gone")
)";

// Lua's print ends a line with CR LF on Windows.
std::string lines(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The Windows form of a host path: Wine shows the host's files on drive Z.
std::string windowsPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

bool loopbackPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // As a listener binds: connections of an earlier copy in TIME_WAIT don't count.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return free;
}

// A clip shaped like OBS's output: 30 fps, AAC, a key frame every 2 s.
fs::path obsClip(const fs::path& dir, int seconds) {
  const fs::path out = dir / "obs.flv";
  std::string err;
  EXPECT_EQ(testing::runProgram({"ffmpeg",    "-nostdin",
                                 "-loglevel", "error",
                                 "-f",        "lavfi",
                                 "-i",        "testsrc2=size=320x240:rate=30",
                                 "-f",        "lavfi",
                                 "-i",        "sine=frequency=440:sample_rate=48000",
                                 "-t",        std::to_string(seconds),
                                 "-c:v",      "libx264",
                                 "-preset",   "ultrafast",
                                 "-g",        "60",
                                 "-pix_fmt",  "yuv420p",
                                 "-c:a",      "aac",
                                 "-f",        "flv",
                                 out.string()},
                                dir, 120s, &err),
            0)
      << err;
  return out;
}

// What the script starts runs on the program's default addresses: it is given
// no options, as OBS gives none. The tests run one at a time, and skip when
// something else has those ports.
class WindowsObsScript : public testing::ProgramTest {
 protected:
  WindowsObsScript() {
    httpPort = 8090;
    http = "127.0.0.1:8090";
    rtmp = "127.0.0.1:1935";
  }
  void SetUp() override {
    const char* exe = std::getenv("LAGWELL_WINDOWS_BINARY");
    const char* luajit = std::getenv("LAGWELL_WINDOWS_LUAJIT");
    const char* prefix = std::getenv("WINEPREFIX");
    if (exe == nullptr || luajit == nullptr || prefix == nullptr || !testing::haveProgram("wine"))
      GTEST_SKIP() << "needs the Windows build, its luajit.exe and Wine (scripts/windows.sh)";
    if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    if (!loopbackPortFree(8090) || !loopbackPortFree(1935))
      GTEST_SKIP() << "something else listens on 127.0.0.1:8090 or :1935, where Lagwell started by OBS listens";
    luajit_ = luajit;
    // The prefix's one user: its roaming application data holds the program
    // folder. Every test starts afresh.
    for (const auto& e : fs::directory_iterator(fs::path(prefix) / "drive_c" / "users")) {
      if (e.path().filename() != "Public") programDir_ = e.path() / "AppData" / "Roaming" / "Lagwell";
    }
    ASSERT_FALSE(programDir_.empty()) << "no user in " << prefix;
    fs::remove_all(programDir_);
    exe_ = home / "Mes programmes dé Łódź" / "Lagwell.exe";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(exe, exe_);
    testing::writeFile(home / "host.lua", kHost);
    testing::writeFile(home / "held.lua", kHeld);
  }
  void TearDown() override {
    // Copies the script started are not our children.
    for (const auto& c : copies()) ::kill(static_cast<pid_t>(c.pid), SIGKILL);
    if (lagwell != nullptr && lagwell->running()) lagwell->kill(SIGKILL);
  }
  fs::path programDir() const override { return programDir_; }

  // Wine reads the host's file names in the locale's character set: the
  // non-ASCII folder is found by its UTF-8 name only in a UTF-8 locale.
  std::map<std::string, std::optional<std::string>> wineEnv() const { return {{"LC_ALL", "C.UTF-8"}}; }

  // Starts the installed program as a user does.
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"wine", exe_.string()});
    return std::make_unique<Child>(args, home.path(), wineEnv());
  }

  // Runs the script as OBS does: loaded, then what the actions say. Returns
  // what the stand-in printed: OBS log lines and how many processes the
  // script started.
  std::string obsRuns(const std::vector<std::string>& actions) {
    std::vector<std::string> argv{"wine", luajit_, (home / "host.lua").string(), windowsPath(programDir_) + "\\",
                                  heldName_};
    argv.insert(argv.end(), actions.begin(), actions.end());
    Child host(argv, home.path(), wineEnv());
    const auto status = host.wait(60s);
    EXPECT_EQ(status, 0) << host.err();
    return lines(host.out());
  }
  // Whether a process still holds the handle OBS's stand-in held.
  bool obsHandleHeld() {
    Child check({"wine", luajit_, (home / "held.lua").string(), heldName_}, home.path(), wineEnv());
    EXPECT_EQ(check.wait(60s), 0) << check.err();
    return lines(check.out()) == "held\n";
  }

  struct Copy {
    int64_t pid;
    std::vector<std::string> args;
  };
  // The running copies of the installed program and their arguments, as
  // Wine shows a Windows process's command line in /proc.
  std::vector<Copy> copies() const {
    std::vector<Copy> out;
    const std::string program = windowsPath(exe_);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::vector<std::string> words;
      for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
      while (!words.empty() && words.back().empty()) words.pop_back();
      if (words.empty() || words[0] != program) continue;
      out.push_back({std::stoll(name), {words.begin() + 1, words.end()}});
    }
    return out;
  }
  bool answers() {
    httplib::Client cli("127.0.0.1", httpPort);
    cli.set_connection_timeout(1s);
    cli.set_read_timeout(1s);
    auto res = cli.Get("/ping.gif");
    return res && res->status == 200;
  }
  // The copy OBS started runs (beside it, a copy that passes on a request
  // may still be on its way out).
  bool runsFromOBS() {
    const auto c = copies();
    return answers() && std::any_of(c.begin(), c.end(), [](const Copy& copy) {
             return copy.args == std::vector<std::string>{"lagwell:obs"};
           });
  }

  fs::path programDir_, exe_;
  std::string luajit_;
  const std::string heldName_ = "Local\\lagwell-test-obs-" + std::to_string(::getpid());
  std::unique_ptr<Child> lagwell, obs;
};

// The program writes the script at a normal start, naming itself where it is
// installed. OBS starting starts it in the background ("lagwell:obs"), with
// none of OBS's handles, and leaves it alone when it runs already; the close
// button is refused while OBS streams through it, and OBS closing closes it
// once the stream has ended.
TEST_F(WindowsObsScript, StartsLagwellWithOBSAndClosesItWhenOBSCloses) {
  testing::writeFile(programDir_ / "settings.json", R"({"v": 2, "encoders": [{"name": "cam"}]})");
  lagwell = start({"-noopen"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  const std::string script = readFile(programDir_ / "lagwell.lua");
  EXPECT_NE(script.find("local exe = [==[" + windowsPath(exe_) + "]==]"), std::string::npos) << script;
  EXPECT_NE(script.find("CreateProcessW"), std::string::npos) << "the script's Windows form";
  EXPECT_NE(readFile(programDir_ / "dock.html").find("'http://lagwell.localhost:8090/" + token() + "/?dock'"),
            std::string::npos);
  ASSERT_EQ(api().Post(("/" + token() + "/quit").c_str(), "", "")->status, 204);
  ASSERT_EQ(lagwell->wait(30s), 0) << log();

  EXPECT_EQ(obsRuns({}), "started 1\n");
  ASSERT_TRUE(eventually([&] { return runsFromOBS(); }, 60s)) << log();
  EXPECT_EQ(copies().size(), 1u);
  EXPECT_FALSE(obsHandleHeld()) << "Lagwell holds a handle it got from OBS";
  EXPECT_EQ(obsRuns({}), "started 0\n") << "a running copy is left alone";

  // Long enough to outlast the close and OBS's shutdown on a busy machine.
  const auto clip = obsClip(home.path(), 20);
  obs = publish("cam/key", clip);
  ASSERT_TRUE(eventually([&] {
    const auto s = status();
    return s.is_object() && s["inputs"].size() == 1;
  })) << log();
  EXPECT_EQ(obsRuns({"close"}), "started 1\n");
  EXPECT_TRUE(eventually([&] { return log().find("page: /quit refused (409)") != std::string::npos; }, 30s)) << log();
  EXPECT_TRUE(runsFromOBS()) << "closed while OBS streams through it";

  EXPECT_EQ(obsRuns({"shutdown"}), "started 1\n");
  EXPECT_TRUE(
      eventually([&] { return log().find("Lagwell closes once the stream has played out") != std::string::npos; }, 30s))
      << log();
  EXPECT_TRUE(obs->running() && runsFromOBS()) << "closed before the stream ended";
  EXPECT_EQ(obs->wait(60s), 0) << obs->err();
  EXPECT_TRUE(eventually([&] { return copies().empty(); }, 30s)) << log();
  EXPECT_FALSE(answers());
}

// A start that fails (the program is gone from where the script names it)
// is an OBS warning that names the command line, its letters intact.
TEST_F(WindowsObsScript, AStartThatFailsIsAnOBSWarning) {
  lagwell = start({"-noopen"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  ASSERT_EQ(api().Post(("/" + token() + "/quit").c_str(), "", "")->status, 204);
  ASSERT_EQ(lagwell->wait(30s), 0) << log();
  fs::remove(exe_);

  EXPECT_EQ(obsRuns({}), "LOG Lagwell: couldn't run \"" + windowsPath(exe_) +
                             "\" lagwell:obs (start or close Lagwell from its own window)\nstarted 0\n");
}

}  // namespace
}  // namespace lagwell
