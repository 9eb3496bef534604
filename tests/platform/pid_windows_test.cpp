#include <gtest/gtest.h>

#include "platform/pid.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// A process that ended is still there to open while a handle to it is held
// (here the parent's); it must not count as running.
TEST(Pid, EndedProcessIsNotRunningWhileItsHandleIsHeld) {
  wchar_t self[MAX_PATH];
  ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_list_tests --gtest_filter=None";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(processRunning(pi.dwProcessId));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace
}  // namespace lagwell::platform
