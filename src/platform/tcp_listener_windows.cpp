// <windows.h> and Winsock (through socket_windows.h) before the rest.
#include "platform/socket_windows.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/net_address.h"
#include "platform/tcp_listener.h"

namespace lagwell::platform {
namespace {

// accept() waits in WSAPoll slices this long and looks at closed_ between
// them: shutdown doesn't wake a listening socket on Windows, and closing it
// under a waiting thread would let a new socket take its handle value.
constexpr int kSliceMs = 100;

}  // namespace

Result<TcpListener> TcpListener::listenOn(std::string_view address, const HostPort& hp) {
  ensureWinsock();
  const std::string what = "listen tcp " + std::string(address);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  if (hp.host.empty()) hints.ai_family = AF_INET6;  // dual-stack: every interface, both families
  const std::wstring host = wideFromUtf8(hp.host);
  const std::wstring port = wideFromUtf8(hp.port);
  ADDRINFOW* res = nullptr;
  if (const int rc = ::GetAddrInfoW(hp.host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errorf("listen tcp {}: {}", address, winsockCategory().message(rc));
  }
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> list(res, &::FreeAddrInfoW);

  Error last(what + ": no address");
  for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(static_cast<NativeHandle>(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)),
          HandleKind::Socket);
    if (!fd.valid()) {
      last = lastSocketError(what + ": socket");
      continue;
    }
    const auto s = static_cast<SOCKET>(fd.get());
    // Windows' SO_REUSEADDR would let another program bind the same port and
    // take connections meant for us; this one refuses it instead. A port
    // that an ended listener's connections still hold is free without it.
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (ai->ai_family == AF_INET6 && hp.host.empty()) {
      const DWORD off = 0;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      last = lastSocketError(what + ": bind");
      continue;
    }
    if (::listen(s, SOMAXCONN) != 0) {
      last = lastSocketError(what);
      continue;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_storage bound{};
    int len = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    return TcpListener(std::move(fd), describeAddress(bound));
  }
  return last;
}

TcpListener::Try TcpListener::acceptOnce() {
  const auto s = static_cast<SOCKET>(fd_.get());
  // A slice at a time: close() only sets the flag, which accept sees.
  WSAPOLLFD p{s, POLLRDNORM, 0};
  const int r = ::WSAPoll(&p, 1, kSliceMs);
  if (r == 0) return {.again = true};
  if (r == SOCKET_ERROR) return {.error = lastSocketError("accept")};
  const SOCKET c = ::accept(s, nullptr, nullptr);
  if (c != INVALID_SOCKET) {
    // Accepted sockets take the listener's properties, but say so anyway:
    // a child process must not hold a connection open.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return {.fd = Fd(static_cast<NativeHandle>(c), HandleKind::Socket)};
  }
  const int err = ::WSAGetLastError();
  // Another accept took it first, or the peer gave up while it queued.
  if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET) return {.again = true};
  if (err == WSAEMFILE || err == WSAENOBUFS) return {.shortage = socketError("accept", err)};
  return {.error = socketError("accept", err)};
}

void TcpListener::close() {
  // The socket itself closes with us; accept sees this within a slice.
  closed_.store(true);
}

}  // namespace lagwell::platform
