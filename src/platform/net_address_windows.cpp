// <windows.h> (through win32_windows.h) before the headers that build on it.
#include "platform/win32_windows.h"

#include <ws2tcpip.h>

#include "platform/net_address.h"

namespace lagwell::platform {

bool isIpAddress(const std::string& host) {
  ensureWinsock();
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace lagwell::platform
