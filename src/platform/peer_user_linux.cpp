#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"
#include "platform/linux_proc_net.h"
#include "platform/peer_user.h"

namespace lagwell::platform {
namespace {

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

Result<PeerUser> peerUser(const Fd& socket) {
  const int fd = static_cast<int>(socket.get());
  sockaddr_storage mine{}, peer{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return Error::errnoError("getsockname");
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return Error::errnoError("getpeername");
  const auto me = endOf<sockaddr_in, sockaddr_in6>(mine, AF_INET, AF_INET6);
  const auto them = endOf<sockaddr_in, sockaddr_in6>(peer, AF_INET, AF_INET6);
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
