// Reading Linux's TCP socket tables (/proc/net/tcp and tcp6): the Linux build
// reads them, and so does the Windows build under Wine, whose own table names
// no owner for the sockets of the host's programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/socket_end.h"

namespace lagwell::platform {

// The owner's uid of the socket in a table whose local end is `local` and
// whose remote end is `remote`; none when no line matches.
std::optional<uint32_t> socketUid(std::string_view table, const SocketEnd& local, const SocketEnd& remote);

// "0100007F:0CEA" (IPv4) or 32 hex digits and a port (IPv6), as the tables
// write them: each 32-bit word of the address in the machine's byte order.
std::optional<SocketEnd> parseTableEnd(std::string_view text);

}  // namespace lagwell::platform
