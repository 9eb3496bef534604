#include "platform/pid.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {

int64_t currentProcessId() { return ::GetCurrentProcessId(); }

bool processRunning(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return false;
  const HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    // Another user's process, which exists all the same.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // A process that ended stays openable while anyone holds a handle to it.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

void killProcess(int64_t pid) {
  const HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  // The status a SIGKILL gives elsewhere.
  ::TerminateProcess(h, 128 + 9);
  ::CloseHandle(h);
}

}  // namespace lagwell::platform
