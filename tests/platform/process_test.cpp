// What a child process does on every system, with a child of our own
// (tests/helpers/child_tool.cpp) in place of a shell.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/pid.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;
using Output = Process::Output;

const std::string kTool = LAGWELL_CHILD_TOOL;

// How a run ends, and which streams are captured.
TEST(Process, EndsAndCaptures) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    Output output;
    std::string wantOut;
    std::string wantErr;  // empty: success
  };
  const Case cases[] = {
      {"success", {kTool, "out", "out", "err", "err"}, Output::Combined, "out\nerr\n", ""},
      {"standard error only", {kTool, "out", "out", "err", "err"}, Output::ErrOnly, "err\n", ""},
      {"discarded", {kTool, "out", "out", "err", "err"}, Output::Discard, "", ""},
      {"exit status", {kTool, "out", "said", "exit", "3"}, Output::Combined, "said\n", "exit status 3"},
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

// Each argument reaches the child whole, whatever it holds.
TEST(Process, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain",      "two words",        "tab\there",        "",       "\"quoted\"", "a\"b",     "back\\slash",
      "trailing\\", "trailing two\\\\", "\\\"mixed\\",      "\\\\\"", "grüße 日本", "'single'", "%PATH%",
      "a\\\\b c",   "end \\",           "x \"y\" \\\"z\\\""};
  std::vector<std::string> argv = {kTool, "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::start({.argv = argv, .output = Output::Combined}, Context());
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->wait().ok());
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ((*p)->output(), want);
}

TEST(Process, MissingProgramFailsToStart) {
  auto p = Process::start({.argv = {"lagwell-no-such-program"}}, Context());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "start lagwell-no-such-program: No such file or directory");
}

TEST(Process, StandardInputReachesTheChild) {
  auto p = Process::start({.argv = {kTool, "cat"}, .stdinPipe = true, .output = Output::Combined}, Context());
  ASSERT_TRUE(p.ok()) << p.error().message();
  const std::string text(200000, 'x');  // more than a pipe holds
  ASSERT_TRUE((*p)->write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok());
  (*p)->closeStdin();
  ASSERT_TRUE((*p)->wait().ok());
  EXPECT_EQ((*p)->output(), text);
}

TEST(Process, WriteToAnEndedChildFails) {
  auto p = Process::start({.argv = {kTool}, .stdinPipe = true}, Context());
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->wait().ok());
  const std::vector<uint8_t> data(100000, 1);
  const Status st = (*p)->write(data);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(std::errc::broken_pipe)) << st.error().message();
}

// Cancellation, a deadline and kill() all end the child, as "signal: killed".
TEST(Process, CancellationKills) {
  enum How { Cancel, Deadline, Kill };
  struct Case {
    How how;
    std::string want;
  };
  const Case cases[] = {
      {Cancel, "signal: killed (context canceled)"},
      {Deadline, "signal: killed (context deadline exceeded)"},
      {Kill, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Context ctx = c.how == Deadline ? Context::withTimeoutForTest(200ms) : Context();
    auto p = Process::start({.argv = {kTool, "sleep", "30"}}, ctx);
    ASSERT_TRUE(p.ok()) << p.error().message();
    if (c.how == Cancel) ctx.cancel();
    if (c.how == Kill) (*p)->kill();
    auto r = (*p)->waitFor(5s);
    ASSERT_TRUE(r.has_value()) << "still running";
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), c.want);
    EXPECT_FALSE(processRunning((*p)->pid()));
  }
}

TEST(Process, DestructionKills) {
  int64_t pid;
  {
    auto p = Process::start({.argv = {kTool, "sleep", "30"}}, Context());
    ASSERT_TRUE(p.ok()) << p.error().message();
    pid = (*p)->pid();
    EXPECT_TRUE(processRunning(pid));
  }
  EXPECT_FALSE(processRunning(pid));
}

// A program that outlives us gets our environment with the given variables
// set over it, and its end is reported as text.
TEST(Process, Detached) {
  testing::ScopedEnv old("LAGWELL_DETACHED_TEST", "old");
  testing::ScopedEnv kept("LAGWELL_DETACHED_KEPT", "kept ü");
  // Exit status 3 only when the variable is replaced and the rest is there.
  auto pid = startDetached(
      {kTool, "env", "LAGWELL_DETACHED_TEST", "new ü", "env", "LAGWELL_DETACHED_KEPT", "kept ü", "exit", "3"},
      {{"LAGWELL_DETACHED_TEST", "new ü"}});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(waitDetached(*pid), "exit status 3");

  auto missing = startDetached({"/no/such/program"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "fork/exec /no/such/program: No such file or directory");
}

}  // namespace
}  // namespace lagwell::platform
