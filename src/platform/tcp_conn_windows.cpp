// <windows.h> and Winsock (through socket_windows.h) before the rest.
#include "platform/socket_windows.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "platform/net_address.h"
#include "platform/tcp_conn.h"

namespace lagwell::platform {
namespace {

int64_t nowNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

SOCKET sockOf(const Fd& fd) { return static_cast<SOCKET>(fd.get()); }

// Every wait is cut into slices of at most `slice` so that a close() from
// another thread, or a changed deadline, is noticed within one: WSAPoll
// isn't promised to wake when another thread shuts the socket down.
int msUntil(std::chrono::steady_clock::time_point t, int slice) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, slice));
}

// One WSAPoll for events; true when the socket is ready (or has failed, which
// the next call reports).
bool pollOnce(SOCKET s, short events, int timeoutMs) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

std::string nameOf(SOCKET s, int(WSAAPI* get)(SOCKET, sockaddr*, int*)) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (get(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return describeAddress(ss);
}

ULONG clampLen(size_t n) { return static_cast<ULONG>(std::min<size_t>(n, ULONG_MAX)); }

}  // namespace

TcpConn::TcpConn(Fd socket) : fd_(std::move(socket)) {
  const SOCKET s = sockOf(fd_);
  // Never blocking: every wait is a WSAPoll in slices.
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  int size = 0;
  int len = sizeof size;
  if (::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &len) == 0) sendBuffer_ = size;
  // A connection that was just made or accepted has sent nothing yet.
  queuedBound_ = 0;
}

void TcpConn::close() {
  if (!closed_.exchange(true)) ::shutdown(sockOf(fd_), SD_BOTH);
}

void TcpConn::closeWrite() { ::shutdown(sockOf(fd_), SD_SEND); }

bool TcpConn::waitReadable(std::chrono::steady_clock::time_point until) const {
  for (;;) {
    // A closed connection's read fails at once: it doesn't block.
    if (closed_ || pollOnce(sockOf(fd_), POLLRDNORM, msUntil(until, kSliceMs))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool TcpConn::waitWritable(std::chrono::steady_clock::time_point until) const {
  for (;;) {
    if (closed_ || pollOnce(sockOf(fd_), POLLWRNORM, msUntil(until, kSliceMs))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool TcpConn::peerOpen() const {
  char b;
  const int n = ::recv(sockOf(fd_), &b, 1, MSG_PEEK);
  return n > 0 || (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK);
}

std::string TcpConn::remoteAddress() const { return nameOf(sockOf(fd_), ::getpeername); }
std::string TcpConn::localAddress() const { return nameOf(sockOf(fd_), ::getsockname); }

bool TcpConn::hasRoom() const {
  // Winsock has no call for what a socket still holds to send (Linux's
  // SO_MEMINFO): SIO_IDEAL_SEND_BACKLOG_QUERY says how much the connection
  // should keep queued, not how much is, and SIO_TCP_INFO (Windows 10 1703
  // on, not Wine) counts only bytes in flight. So only the bound is known:
  // what went out since the connection began, with overhead. Below a quarter
  // of the send buffer a send can't wait; past it, it can't tell.
  return queuedBound_.load(std::memory_order_relaxed) < sendBuffer_.load(std::memory_order_relaxed) / 4;
}

Status TcpConn::setSendBufferSize(int bytes) {
  if (::setsockopt(sockOf(fd_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0) {
    return lastSocketError("setsockopt");
  }
  int size = 0;
  int len = sizeof size;
  const bool known = ::getsockopt(sockOf(fd_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &len) == 0;
  sendBuffer_ = known ? size : bytes;
  return okStatus();
}

Result<bool> TcpConn::pollSlice(bool forWrite, int timeoutMs) {
  WSAPOLLFD p{sockOf(fd_), static_cast<short>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  const int r = ::WSAPoll(&p, 1, timeoutMs);
  if (r == SOCKET_ERROR) return closed_ ? closedError() : lastSocketError("poll");
  return r > 0;
}

IoResult TcpConn::readv(std::span<uint8_t> first, std::span<uint8_t> spare) {
  WSABUF bufs[2] = {{clampLen(first.size()), reinterpret_cast<char*>(first.data())},
                    {clampLen(spare.size()), reinterpret_cast<char*>(spare.data())}};
  for (;;) {
    if (closed_) return {0, closedError()};
    if (int64_t d = readDeadline_.load(); d != 0 && d <= nowNanos()) return {0, timeoutError()};
    DWORD got = 0;
    DWORD flags = 0;
    if (::WSARecv(sockOf(fd_), bufs, spare.empty() ? 1 : 2, &got, &flags, nullptr, nullptr) == 0) {
      if (got > 0) return {got, std::nullopt};
      return {0, closed_ ? closedError() : eofError()};
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) return {0, closed_ ? closedError() : socketError("read", err)};
    if (auto st = waitReady(false, readDeadline_); !st) return {0, st.error()};
  }
}

IoResult TcpConn::write(std::span<const uint8_t> buf) {
  const std::span<const uint8_t> parts[1] = {buf};
  return writev(parts);
}

TcpConn::Sent TcpConn::sendSome(std::span<const std::span<const uint8_t>> pieces) {
  WSABUF vec[kMostPieces];
  for (size_t i = 0; i < pieces.size(); ++i)
    vec[i] = {clampLen(pieces[i].size()), reinterpret_cast<char*>(const_cast<uint8_t*>(pieces[i].data()))};
  for (;;) {
    DWORD sent = 0;
    if (::WSASend(sockOf(fd_), vec, static_cast<DWORD>(pieces.size()), &sent, 0, nullptr, nullptr) == 0)
      return {.n = sent};
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return {.wouldBlock = true};
    return {.error = socketError("write", err)};
  }
}

Result<Fd> dialHostPort(const Context& ctx, std::string_view address, const HostPort& hp) {
  ensureWinsock();
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  const std::wstring whost = wideFromUtf8(host);
  const std::wstring wport = wideFromUtf8(port);
  if (int rc = ::GetAddrInfoW(host.empty() ? nullptr : whost.c_str(), wport.c_str(), &hints, &list); rc != 0) {
    return lookupError(fmt::format("dial tcp {}: lookup {}: {}", address, host, winsockCategory().message(rc)));
  }
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> guard(list, &::FreeAddrInfoW);

  Error last(fmt::format("dial tcp {}: no address", address));
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ctx.done()) return Error::wrap(fmt::format("dial tcp {}", address), ctx.error());
    // Not handed down to child processes, and connected without blocking, so
    // that the context can end the wait.
    Fd sock(static_cast<NativeHandle>(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)),
            HandleKind::Socket);
    if (!sock.valid()) {
      last = lastSocketError(fmt::format("dial tcp {}: socket", address));
      continue;
    }
    const SOCKET s = sockOf(sock);
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return sock;
    if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) {
      last = socketError(fmt::format("dial tcp {}: connect", address), err);
      continue;
    }
    // select, not WSAPoll: older Windows' WSAPoll never reports a refused
    // connect, while select puts it in the exception set.
    for (;;) {
      if (ctx.done()) return Error::wrap(fmt::format("dial tcp {}", address), ctx.error());
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval slice{0, 50'000};
      const int r = ::select(0, nullptr, &writable, &failed, &slice);
      if (r == SOCKET_ERROR) return lastSocketError(fmt::format("dial tcp {}: select", address));
      if (r == 0) continue;
      int soErr = 0;
      int len = sizeof soErr;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
      if (soErr == 0 && FD_ISSET(s, &writable)) return sock;
      last = socketError(fmt::format("dial tcp {}: connect", address), soErr != 0 ? soErr : WSAECONNREFUSED);
      break;
    }
  }
  return last;
}

bool peerGone(const Fd& socket) {
  WSAPOLLFD p{sockOf(socket), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

Status setReceiveBufferSize(const Fd& socket, int bytes) {
  if (::setsockopt(sockOf(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0) {
    return lastSocketError("setsockopt");
  }
  return okStatus();
}

}  // namespace lagwell::platform
