// What the Windows socket files share: Winsock's errors by meaning, and
// socket addresses as text.
#pragma once

// <windows.h> (through win32_windows.h) before the headers that build on it.
#include "platform/win32_windows.h"

#include <ws2tcpip.h>

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace lagwell::platform {

// Winsock's WSAE* codes, with the system's text for them. MinGW's
// system_category() doesn't know them as conditions, so that is(errc) would
// never hold for a reset or refused connection; this category maps them.
const std::error_category& winsockCategory();
// "what: the system's message", its code in winsockCategory().
Error socketError(std::string_view what, int code);
inline Error lastSocketError(std::string_view what) { return socketError(what, ::WSAGetLastError()); }

// "127.0.0.1:1935" or "[::1]:1935"; empty for other families.
std::string describeAddress(const sockaddr_storage& sa);

}  // namespace lagwell::platform
