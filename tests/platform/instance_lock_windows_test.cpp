// The named mutex as another process sees it: this test program runs itself
// again as the holder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/instance_lock.h"
#include "platform/win32_windows.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

constexpr char kHolderEnv[] = "LAGWELL_TEST_LOCK_HOLDER";

// The holder: takes the lock named by the environment, says "held" on its
// standard output, and ends without releasing anything once its standard
// input closes.
TEST(InstanceLockHolder, Holds) {
  const char* file = std::getenv(kHolderEnv);
  if (file == nullptr) GTEST_SKIP() << "run by InstanceLock.SecondProcessSeesItTakenUntilTheHolderEnds";
  auto lock = InstanceLock::tryAcquire(file);
  const char* answer = lock.ok() && *lock ? "held\n" : "taken\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), answer, static_cast<DWORD>(std::strlen(answer)), &n, nullptr);
  char c;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
  ::TerminateProcess(::GetCurrentProcess(), 0);
}

TEST(InstanceLock, SecondProcessSeesItTakenUntilTheHolderEnds) {
  testing::TempDir dir;
  const auto file = dir / kLockFileName;
  testing::ScopedEnv env(kHolderEnv, file.string());

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, inRead, inWrite;
  ASSERT_TRUE(::CreatePipe(&outRead, &outWrite, &inherit, 0));
  ASSERT_TRUE(::CreatePipe(&inRead, &inWrite, &inherit, 0));
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=InstanceLockHolder.Holds";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(outWrite);
  ::CloseHandle(inRead);

  // gtest's own lines come first; the holder's answer is a line of its own.
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (out.find("held\n") == std::string::npos && out.find("taken\n") == std::string::npos &&
         ::ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
  }
  ASSERT_NE(out.find("held\n"), std::string::npos) << out;
  auto second = InstanceLock::tryAcquire(file);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->get(), nullptr);

  ::CloseHandle(inWrite);  // the holder ends
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(outRead);
  auto third = InstanceLock::tryAcquire(file);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->get(), nullptr);
}

// Within one process too, and a lock file elsewhere is a lock of its own.
TEST(InstanceLock, OneHolderPerLockFile) {
  testing::TempDir dir;
  auto first = InstanceLock::tryAcquire(dir / "a" / kLockFileName);
  ASSERT_TRUE(first.ok());
  ASSERT_NE(first->get(), nullptr);
  auto again = InstanceLock::tryAcquire(dir / "a" / kLockFileName);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), nullptr);
  auto other = InstanceLock::tryAcquire(dir / "b" / kLockFileName);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), nullptr);
  first->reset();
  auto after = InstanceLock::tryAcquire(dir / "a" / kLockFileName);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->get(), nullptr);
}

}  // namespace
}  // namespace lagwell::platform
