// What only Windows has: the job that ends our children with us, no window,
// priority classes, the ".exe" a name is looked up with, and handle
// inheritance by list. Some cases run this test program again as a helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/pid.h"
#include "platform/process.h"
#include "platform/win32_windows.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;
using Output = Process::Output;

const std::string kTool = LAGWELL_CHILD_TOOL;
constexpr char kHelperEnv[] = "LAGWELL_TEST_PROCESS_HELPER";

std::string self() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return utf8FromWide({path, n});
}

// Output of a running child once it holds a full line starting with prefix.
std::string lineOf(Process& p, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !p.result()) {
    const std::string out = p.output();
    const size_t at = out.find(prefix);
    const size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) return out.substr(at + prefix.size(), end - at - prefix.size());
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

void say(const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void waitForStdinToClose() {
  char c;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
}

// The helpers, run only by the tests below.
TEST(ProcessWindowsHelper, StartsAChildAndWaits) {
  if (std::getenv(kHelperEnv) == nullptr || std::string(std::getenv(kHelperEnv)) != "child")
    GTEST_SKIP() << "run by ProcessWindows.ChildrenEndWithUs";
  auto p = Process::start({.argv = {kTool, "sleep", "60"}}, Context());
  if (!p.ok()) {
    say("failed " + p.error().message() + "\n");
    return;
  }
  say("child " + std::to_string((*p)->pid()) + "\n");
  waitForStdinToClose();
}

TEST(ProcessWindowsHelper, ProbesAHandle) {
  if (std::getenv(kHelperEnv) == nullptr || std::string(std::getenv(kHelperEnv)) == "child")
    GTEST_SKIP() << "run by ProcessWindows.OnlyListedHandlesAreInherited";
  // Resetting fails unless the value names the parent's event here.
  const auto value = static_cast<uintptr_t>(std::stoull(std::getenv(kHelperEnv)));
  say(::ResetEvent(reinterpret_cast<HANDLE>(value)) ? "reset\n" : "not reset\n");
}

// Each child is in our job, which ends it when the last handle to the job
// closes: here a helper's child, when the helper is ended from outside.
TEST(ProcessWindows, ChildrenEndWithUs) {
  testing::ScopedEnv helper(kHelperEnv, "child");
  auto p = Process::start({.argv = {self(), "--gtest_filter=ProcessWindowsHelper.StartsAChildAndWaits"},
                           .stdinPipe = true,
                           .output = Output::Combined},
                          Context());
  ASSERT_TRUE(p.ok()) << p.error().message();
  BOOL inJob = FALSE;
  // Wine wants more than PROCESS_QUERY_LIMITED_INFORMATION here.
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>((*p)->pid()));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(::IsProcessInJob(h, nullptr, &inJob)) << ::GetLastError();
  EXPECT_TRUE(inJob);
  ::CloseHandle(h);

  const std::string pid = lineOf(**p, "child ");
  ASSERT_FALSE(pid.empty()) << (*p)->output();
  HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(::WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "runs while the helper does";
  (*p)->kill();  // TerminateProcess: nothing of the helper's runs on the way out
  EXPECT_EQ(::WaitForSingleObject(child, 10000), static_cast<DWORD>(WAIT_OBJECT_0)) << "outlived its parent";
  ::CloseHandle(child);
}

TEST(ProcessWindows, NiceIsAPriorityClass) {
  struct Case {
    int nice;
    DWORD want;
  };
  const Case cases[] = {{0, NORMAL_PRIORITY_CLASS}, {10, BELOW_NORMAL_PRIORITY_CLASS}, {19, IDLE_PRIORITY_CLASS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nice);
    auto p = Process::start({.argv = {kTool, "sleep", "30"}, .nice = c.nice}, Context());
    ASSERT_TRUE(p.ok()) << p.error().message();
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>((*p)->pid()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(::GetPriorityClass(h), c.want);
    ::CloseHandle(h);
  }
}

// No child of ours shows a window or gets a console window of its own: a
// tool's console would flash up on the user's desktop.
TEST(ProcessWindows, ChildrenShowNoWindow) {
  auto p = Process::start({.argv = {kTool, "window"}, .output = Output::Combined}, Context());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE((*p)->wait().ok());
  EXPECT_EQ((*p)->output(), "hidden, no console window\n");
}

// A bare name is looked for in PATH's folders, with ".exe" when it has no
// extension.
TEST(ProcessWindows, NameFoundOnPath) {
  const std::filesystem::path tool = std::filesystem::u8path(kTool);
  const auto old = std::getenv("PATH");
  testing::ScopedEnv path(
      "PATH", "C:\\lagwell-no-such-folder;\"" + tool.parent_path().string() + "\";" + (old != nullptr ? old : ""));
  for (const std::string& name : {tool.stem().string(), tool.filename().string()}) {
    SCOPED_TRACE(name);
    auto p = Process::start({.argv = {name, "out", "found"}, .output = Output::Combined}, Context());
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_TRUE((*p)->wait().ok());
    EXPECT_EQ((*p)->output(), "found\n");
  }
}

// An inheritable handle of ours that the start did not list stays ours.
TEST(ProcessWindows, OnlyListedHandlesAreInherited) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inherit, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  testing::ScopedEnv helper(kHelperEnv, std::to_string(reinterpret_cast<uintptr_t>(event)));
  auto p = Process::start(
      {.argv = {self(), "--gtest_filter=ProcessWindowsHelper.ProbesAHandle"}, .output = Output::Combined}, Context());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE((*p)->wait().ok());
  EXPECT_NE((*p)->output().find("not reset\n"), std::string::npos) << (*p)->output();
  EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the child reset our event";
  ::CloseHandle(event);
}

}  // namespace
}  // namespace lagwell::platform
