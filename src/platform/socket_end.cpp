/*
 * Maps IPv4 addresses into 16 bytes and recognises loopback in either family.
 */
#include "platform/socket_end.h"

#include <algorithm>

namespace lagwell::platform {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

SocketEnd mappedEnd(const void* addr4, uint16_t port) {
  SocketEnd e;
  std::memcpy(e.addr.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(e.addr.data() + 12, addr4, 4);
  e.port = port;
  return e;
}

bool isLoopback(const SocketEnd& e) {
  static constexpr std::array<uint8_t, 16> kV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (e.addr == kV6) return true;
  // Without the prefix check, an IPv6 address with 127 in byte 12 would pass.
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), e.addr.begin()) && e.addr[12] == 127;
}

}  // namespace lagwell::platform
