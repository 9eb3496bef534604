// The system's TCP tables (GetExtendedTcpTable): which process owns a socket.
#pragma once

// <windows.h> and Winsock (through socket_windows.h) before the rest.
#include "platform/socket_windows.h"

#include <optional>

namespace lagwell::platform {

// The id of the process that owns the TCP socket on this machine whose local
// end is `local` and whose remote end is `remote`, from the IPv4 and the IPv6
// table; an IPv4 end and its IPv4-mapped IPv6 form are the same end. None
// when no row matches or the tables can't be read.
std::optional<DWORD> tcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote);

}  // namespace lagwell::platform
