/*
 * Closes sockets and other handles through their own calls, with 0 for success and the system's
 * error code otherwise, and writes bytes with WriteFile.
 */
#include "platform/fd.h"

#include <algorithm>

#include "platform/win32_windows.h"

namespace lagwell::platform {

int closeHandle(NativeHandle h, HandleKind kind) {
  if (kind == HandleKind::Socket) return ::closesocket(static_cast<SOCKET>(h)) == 0 ? 0 : ::WSAGetLastError();
  return ::CloseHandle(toHandle(h)) ? 0 : static_cast<int>(::GetLastError());
}

Result<size_t> writeSome(const Fd& fd, std::string_view bytes, std::string_view what) {
  // WriteFile takes a DWORD count; larger spans go in pieces.
  const auto piece = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
  DWORD n = 0;
  // At most 1 GiB goes out per call: for a 3 GiB span n is at most 1073741824.
  if (!::WriteFile(toHandle(fd.get()), bytes.data(), piece, &n, nullptr)) return lastError(what);
  return static_cast<size_t>(n);
}

}  // namespace lagwell::platform
