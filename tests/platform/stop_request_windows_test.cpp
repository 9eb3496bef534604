#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include "platform/stop_request.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Ctrl-C to ourselves. Wine's GenerateConsoleCtrlEvent reaches nobody, but
// Wine turns a SIGINT to its Linux process into CTRL_C_EVENT: under Wine the
// test sends that signal with the Linux system calls themselves (getpid 39,
// kill 62 on x86-64), which reach the kernel as they would from Linux code.
bool pressCtrlC() {
  if (!underWine()) return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  auto linuxCall = [](long number, long a, long b) {
    long ret;
    asm volatile("syscall" : "=a"(ret) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
    return ret;
  };
  const long pid = linuxCall(39, 0, 0);
  return linuxCall(62, pid, 2) == 0;
}

// Ctrl-C once stops in order; a second one ends the process at once with 128 + SIGINT.
TEST(StopRequests, FirstStopsInOrderSecondAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> orderly;
  std::vector<int> atOnce;
  prepareStopRequests();
  handleStopRequests(
      [&](const std::string& why) {
        std::lock_guard lock(mu);
        orderly.push_back(why);
        cv.notify_all();
      },
      [&](int status) {
        std::lock_guard lock(mu);
        atOnce.push_back(status);
        cv.notify_all();
      });

  ASSERT_TRUE(pressCtrlC());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !orderly.empty(); }));
  EXPECT_EQ(orderly, std::vector<std::string>{"Ctrl-C"});
  EXPECT_TRUE(atOnce.empty());
  lock.unlock();

  ASSERT_TRUE(pressCtrlC());
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !atOnce.empty(); }));
  EXPECT_EQ(atOnce, std::vector<int>{128 + SIGINT});
  EXPECT_EQ(orderly.size(), 1u);
}

}  // namespace
}  // namespace lagwell::platform
