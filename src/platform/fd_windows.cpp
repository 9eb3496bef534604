/*
 * Picks closesocket or CloseHandle by kind, and returns the system's error code when the call
 * fails.
 */
#include "platform/fd.h"
#include "platform/win32.h"

namespace lagwell::platform {

int closeHandle(NativeHandle h, HandleKind kind) {
  if (kind == HandleKind::Socket) return ::closesocket(static_cast<SOCKET>(h)) == 0 ? 0 : ::WSAGetLastError();
  return ::CloseHandle(toHandle(h)) ? 0 : static_cast<int>(::GetLastError());
}

}  // namespace lagwell::platform
