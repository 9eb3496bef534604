#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>

#include "platform/fd.h"
#include "platform/peer_user.h"
#include "platform/proc_net_linux.h"

namespace lagwell::platform {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

SocketEnd mapped(const uint8_t v4[4], uint16_t port) {
  SocketEnd e;
  std::memcpy(e.addr.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(e.addr.data() + 12, v4, 4);
  e.port = port;
  return e;
}

std::optional<SocketEnd> endOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
    return mapped(reinterpret_cast<const uint8_t*>(&in4->sin_addr), ntohs(in4->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    SocketEnd e;
    std::memcpy(e.addr.data(), &in6->sin6_addr, 16);
    e.port = ntohs(in6->sin6_port);
    return e;
  }
  return std::nullopt;
}

bool isLoopback(const SocketEnd& e) {
  static constexpr std::array<uint8_t, 16> kV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (e.addr == kV6) return true;
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), e.addr.begin()) && e.addr[12] == 127;
}

template <typename T>
bool parseHex(std::string_view s, T& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The next whitespace-separated field of s, which is advanced past it.
std::string_view nextField(std::string_view& s) {
  const size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  const size_t end = std::min(s.find_first_of(" \t"), s.size());
  const std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  return field;
}

// A /proc file says it is empty until read, so it is read to its end.
std::optional<std::string> readAll(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<SocketEnd> parseTableEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  uint16_t port = 0;
  if (!parseHex(text.substr(colon + 1), port)) return std::nullopt;
  uint8_t bytes[16];
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word = 0;
    if (!parseHex(hex.substr(w * 8, 8), word)) return std::nullopt;
    std::memcpy(bytes + w * 4, &word, 4);
  }
  if (hex.size() == 8) return mapped(bytes, port);
  SocketEnd e;
  std::memcpy(e.addr.data(), bytes, 16);
  e.port = port;
  return e;
}

std::optional<uint32_t> socketUid(std::string_view table, const SocketEnd& local, const SocketEnd& remote) {
  while (!table.empty()) {
    const size_t nl = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(std::min(nl + 1, table.size()));
    // sl, local address, remote address, st, tx:rx queue, timer, retransmits, uid
    std::string_view f[8];
    for (auto& field : f) field = nextField(line);
    if (f[7].empty()) continue;
    const auto l = parseTableEnd(f[1]);
    const auto r = parseTableEnd(f[2]);
    if (!l || !r || *l != local || *r != remote) continue;
    uint32_t uid = 0;
    const auto res = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (res.ec != std::errc()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

Result<PeerUser> peerUser(const Fd& socket) {
  const int fd = static_cast<int>(socket.get());
  sockaddr_storage mine{}, peer{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return Error::errnoError("getsockname");
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return Error::errnoError("getpeername");
  const auto me = endOf(mine);
  const auto them = endOf(peer);
  if (!me || !them) return Error("peer user: not a TCP connection");
  // The peer's socket has our two ends the other way round.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto text = readAll(table);
    if (!text) continue;
    if (const auto uid = socketUid(*text, *them, *me)) return *uid == ::geteuid() ? PeerUser::Same : PeerUser::Other;
  }
  return isLoopback(*them) ? PeerUser::Other : PeerUser::Remote;
}

}  // namespace lagwell::platform
