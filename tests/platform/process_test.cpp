#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;
using Output = Process::Output;

// How a run ends, for programs every Debian has.
TEST(Process, EndsAndCaptures) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    Output output;
    std::string wantOut;
    std::string wantErr;  // empty: success
  };
  const Case cases[] = {
      {"success", {"sh", "-c", "echo out; echo err >&2"}, Output::Combined, "out\nerr\n", ""},
      {"standard error only", {"sh", "-c", "echo out; echo err >&2"}, Output::ErrOnly, "err\n", ""},
      {"discarded", {"sh", "-c", "echo out"}, Output::Discard, "", ""},
      {"exit status", {"sh", "-c", "exit 3"}, Output::Combined, "", "exit status 3"},
      {"signal", {"sh", "-c", "kill -9 $$"}, Output::Combined, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Process::start({.argv = c.argv, .output = c.output}, Context());
    ASSERT_TRUE(p.ok()) << p.error().message();
    const Status st = (*p)->wait();
    EXPECT_EQ((*p)->output(), c.wantOut);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
  }
}

TEST(Process, MissingProgramFailsToStart) {
  auto p = Process::start({.argv = {"lagwell-no-such-program"}}, Context());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "start lagwell-no-such-program: No such file or directory");
}

TEST(Process, StandardInputReachesTheChild) {
  auto p = Process::start({.argv = {"cat"}, .stdinPipe = true, .output = Output::Combined}, Context());
  ASSERT_TRUE(p.ok());
  const std::string text(200000, 'x');  // more than a pipe holds
  ASSERT_TRUE((*p)->write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok());
  (*p)->closeStdin();
  ASSERT_TRUE((*p)->wait().ok());
  EXPECT_EQ((*p)->output(), text);
}

TEST(Process, WriteToAnEndedChildFails) {
  auto p = Process::start({.argv = {"true"}, .stdinPipe = true}, Context());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->wait().ok());
  const std::vector<uint8_t> data(100000, 1);
  const Status st = (*p)->write(data);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(std::errc::broken_pipe)) << st.error().message();
}

// Cancellation and a deadline both kill the child, and it is reaped.
TEST(Process, CancellationKillsAndReaps) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    Context ctx = deadline ? Context::withTimeout(200ms) : Context();
    auto p = Process::start({.argv = {"sleep", "30"}}, ctx);
    ASSERT_TRUE(p.ok());
    const pid_t pid = (*p)->pid();
    if (!deadline) ctx.cancel();
    auto r = (*p)->waitFor(5s);
    ASSERT_TRUE(r.has_value()) << "still running";
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(),
              deadline ? "signal: killed (context deadline exceeded)" : "signal: killed (context canceled)");
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  }
}

TEST(Process, DestructionKillsAndReaps) {
  pid_t pid;
  {
    auto p = Process::start({.argv = {"sleep", "30"}}, Context());
    ASSERT_TRUE(p.ok());
    pid = (*p)->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_NE(::kill(pid, 0), 0) << "no such process left";
}

// A lower priority and a process group of its own.
TEST(Process, NiceAndGroup) {
  auto p = Process::start({.argv = {"sleep", "30"}, .nice = 10}, Context());
  ASSERT_TRUE(p.ok());
  std::ifstream stat("/proc/" + std::to_string((*p)->pid()) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
  ASSERT_GT(f.size(), 17u);
  EXPECT_EQ(std::stoi(f[2]), (*p)->pid()) << "process group";
  EXPECT_EQ(std::stoi(f[16]), std::min(19, ::getpriority(PRIO_PROCESS, 0) + 10)) << "nice";
}

// A program that outlives us: a session of its own, our environment with
// the given variables set over it, and its end reported as text.
TEST(Process, Detached) {
  ::setenv("LAGWELL_DETACHED_TEST", "old", 1);
  // Exit status 3 only when all holds: the variable replaced, the rest of
  // our environment there, and a session that the shell leads.
  const std::string script = R"sh(test "$LAGWELL_DETACHED_TEST" = new || exit 2
test "$HOME" = "$0" || exit 4
test "$(cut -d' ' -f6 /proc/$$/stat)" = $$ || exit 5
exit 3)sh";
  auto pid = startDetached({"/bin/sh", "-c", script, std::getenv("HOME")}, {{"LAGWELL_DETACHED_TEST", "new"}});
  ::unsetenv("LAGWELL_DETACHED_TEST");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(waitDetached(*pid), "exit status 3");

  auto missing = startDetached({"/no/such/program"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "fork/exec /no/such/program: No such file or directory");
}

}  // namespace
}  // namespace lagwell::platform
