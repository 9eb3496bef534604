// One end of a TCP connection, compared across address families: what the
// peer's user is told by (peer_user.h), in the tables of every system.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace lagwell::platform {

// IPv4 addresses are kept IPv4-mapped, so that a socket of either family
// compares with the other.
struct SocketEnd {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const SocketEnd&) const = default;
};

// An IPv4 address (4 bytes as on the wire) and a port, IPv4-mapped.
SocketEnd mappedEnd(const void* addr4, uint16_t port);
// 127.0.0.0/8, IPv4-mapped, or ::1.
bool isLoopback(const SocketEnd& e);

// A port as a socket address holds it, most significant byte first.
inline uint16_t portFromNetwork(const void* port) {
  const auto* b = static_cast<const uint8_t*>(port);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// The end in a socket address whose family is inet (In4 is then its
// sockaddr_in) or inet6 (In6, sockaddr_in6); none for another family. A
// template, so that this header needs no system's socket headers: each
// system's file names its own types and families.
template <typename In4, typename In6, typename Address>
std::optional<SocketEnd> endOf(const Address& sa, int inet, int inet6) {
  if (sa.ss_family == inet) {
    const auto* in4 = reinterpret_cast<const In4*>(&sa);
    return mappedEnd(&in4->sin_addr, portFromNetwork(&in4->sin_port));
  }
  if (sa.ss_family == inet6) {
    const auto* in6 = reinterpret_cast<const In6*>(&sa);
    SocketEnd e;
    std::memcpy(e.addr.data(), &in6->sin6_addr, 16);
    e.port = portFromNetwork(&in6->sin6_port);
    return e;
  }
  return std::nullopt;
}

}  // namespace lagwell::platform
