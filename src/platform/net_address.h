// "host:port" addresses as the command line takes them: "127.0.0.1:1935",
// "[::1]:8090", ":1935" (every interface).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::platform {

struct HostPort {
  std::string host;  // without brackets; empty means every interface
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view address);
// Checks an address to listen on before anything tries it, and says what is
// wrong in words a user can act on: a port from 1 to 65535, and a host that
// is empty, an IP address or a host name.
Status checkListenAddress(std::string_view address);
// An IPv4 or IPv6 address (without brackets), not a name.
bool isIpAddress(const std::string& host);
// Puts brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace lagwell::platform
