#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/net_address.h"
#include "platform/socket_address_linux.h"
#include "platform/tcp_conn.h"

namespace lagwell::platform {
namespace {

// The most a read is held back for: past it, waking once per part costs
// little beside the copy.
constexpr size_t kMostHeldBack = 64 * 1024;

int msUntil(std::chrono::steady_clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// Polls one socket until it is ready for events or until passes.
bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, msUntil(until));
    if (r > 0) return true;
    if (r == 0 && std::chrono::steady_clock::now() >= until) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::string nameOf(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return describeAddress(ss);
}

}  // namespace

std::string describeAddress(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return joinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return joinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

TcpConn::TcpConn(Fd socket) : fd_(std::move(socket)) {
  const int fd = static_cast<int>(fd_.get());
  // Receives block, in slices, so that a read costs one call and not a
  // poll and a receive; sends never block (MSG_DONTWAIT) and wait in poll.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const timeval slice{0, static_cast<suseconds_t>(kSliceMs * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpConn::close() {
  if (!closed_.exchange(true)) ::shutdown(static_cast<int>(fd_.get()), SHUT_RDWR);
}

void TcpConn::closeWrite() { ::shutdown(static_cast<int>(fd_.get()), SHUT_WR); }

bool TcpConn::waitReadable(std::chrono::steady_clock::time_point until) const {
  return pollUntil(static_cast<int>(fd_.get()), POLLIN, until);
}

bool TcpConn::waitWritable(std::chrono::steady_clock::time_point until) const {
  return pollUntil(static_cast<int>(fd_.get()), POLLOUT, until);
}

bool TcpConn::peerOpen() const {
  char b;
  const ssize_t n = ::recv(static_cast<int>(fd_.get()), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

std::string TcpConn::remoteAddress() const { return nameOf(static_cast<int>(fd_.get()), ::getpeername); }
std::string TcpConn::localAddress() const { return nameOf(static_cast<int>(fd_.get()), ::getsockname); }

bool TcpConn::hasRoom() const {
  // A send waits once what the socket holds, with the kernel's overhead per
  // buffer, reaches its send buffer; there is room below half of it. Ask the
  // kernel only once an upper bound of that (the last answer plus what went
  // out since, overhead included) reaches a quarter.
  const int64_t bound = queuedBound_.load(std::memory_order_relaxed);
  const int64_t size = sendBuffer_.load(std::memory_order_relaxed);
  if (bound < size / 4) return true;
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (::getsockopt(static_cast<int>(fd_.get()), SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 ||
      len <= SK_MEMINFO_WMEM_QUEUED * sizeof(uint32_t)) {
    return false;
  }
  sendBuffer_.store(mem[SK_MEMINFO_SNDBUF], std::memory_order_relaxed);
  queuedBound_.store(mem[SK_MEMINFO_WMEM_QUEUED], std::memory_order_relaxed);
  return mem[SK_MEMINFO_WMEM_QUEUED] < mem[SK_MEMINFO_SNDBUF] / 2;
}

Status TcpConn::setSendBufferSize(int bytes) {
  if (::setsockopt(static_cast<int>(fd_.get()), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return Error::errnoError("setsockopt");
  }
  queuedBound_ = kUnknown;
  return okStatus();
}

Result<bool> TcpConn::pollSlice(bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(fd_.get()), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int r = ::poll(&p, 1, timeoutMs);
  if (r < 0 && errno != EINTR) return Error::errnoError("poll");
  return r > 0;
}

void TcpConn::setLowWater(int bytes) {
  if (bytes == lowWater_) return;
  // Without it reads wake per segment, as before: nothing is lost.
  if (::setsockopt(static_cast<int>(fd_.get()), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowWater_ = bytes;
}

IoResult TcpConn::readv(std::span<uint8_t> first, std::span<uint8_t> spare) {
  using namespace std::chrono;
  iovec vec[2] = {{first.data(), first.size()}, {spare.data(), spare.size()}};
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = spare.empty() ? 1 : 2;
  // The system wakes a blocked receive once the low-water mark is there (or
  // the slice ends, which returns what came): one wake for what the caller
  // knows is coming, not one per segment.
  const size_t total = first.size() + spare.size();
  const int want = static_cast<int>(std::clamp<size_t>(std::min(expected_, total), 1, kMostHeldBack));
  expected_ = 0;
  setLowWater(want);
  for (;;) {
    if (closed_) return {0, closedError()};
    int flags = 0;
    if (int64_t d = readDeadline_.load(); d != 0) {
      const int64_t left = d - steady_clock::now().time_since_epoch().count();
      if (left <= 0) return {0, timeoutError()};
      // Close to the deadline a blocking slice would overshoot it; the poll
      // must see any byte, or what came would time out unread.
      if (left < duration_cast<nanoseconds>(milliseconds(kSliceMs)).count()) {
        setLowWater(1);
        if (auto st = waitReady(false, readDeadline_); !st) return {0, st.error()};
        flags = MSG_DONTWAIT;
      }
    }
    ssize_t n = ::recvmsg(static_cast<int>(fd_.get()), &msg, flags);
    if (n > 0) return {static_cast<size_t>(n), std::nullopt};
    if (n == 0) return {0, closed_ ? closedError() : eofError()};
    // A slice ended with nothing: look at the deadline and the close again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {0, closed_ ? closedError() : Error::errnoError("read")};
  }
}

IoResult TcpConn::write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return {done, closedError()};
    if (int64_t d = writeDeadline_.load(); d != 0 && d <= std::chrono::steady_clock::now().time_since_epoch().count()) {
      return {done, timeoutError()};
    }
    ssize_t n = ::send(static_cast<int>(fd_.get()), buf.data() + done, buf.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      noteSent(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, closed_ ? closedError() : Error::errnoError("write")};
    if (auto st = waitReady(true, writeDeadline_); !st) return {done, st.error()};
  }
  return {done, std::nullopt};
}

TcpConn::Sent TcpConn::sendSome(std::span<const std::span<const uint8_t>> pieces) {
  iovec vec[kMostPieces];
  for (size_t i = 0; i < pieces.size(); ++i) vec[i] = {const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t n = ::sendmsg(static_cast<int>(fd_.get()), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {.n = static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {.wouldBlock = true};
    return {.error = Error::errnoError("write")};
  }
}

Result<Fd> dialHostPort(const Context& ctx, std::string_view address, const HostPort& hp) {
  auto fail = [&](std::string_view what) { return Error(fmt::format("dial tcp {}: {}", address, what)); };
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return lookupError(fmt::format("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  Error last = fail("no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ctx.done()) return Error::wrap(fmt::format("dial tcp {}", address), ctx.error());
    // Connects without blocking, so that the context can end the wait.
    Fd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.valid()) {
      last = fail(std::strerror(errno));
      continue;
    }
    const int fd = static_cast<int>(sock.get());
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error(fmt::format("dial tcp {}: connect: {}", address, std::strerror(errno)),
                   std::error_code(errno, std::generic_category()));
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      if (ctx.done()) return Error::wrap(fmt::format("dial tcp {}", address), ctx.error());
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return fail(std::strerror(errno));
      if (r <= 0) continue;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = Error(fmt::format("dial tcp {}: connect: {}", address, std::strerror(soErr)),
                     std::error_code(soErr, std::generic_category()));
        break;
      }
      connected = true;
    }
    if (connected) return sock;
  }
  return last;
}

bool peerGone(const Fd& socket) {
  pollfd p{static_cast<int>(socket.get()), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Status setReceiveBufferSize(const Fd& socket, int bytes) {
  if (::setsockopt(static_cast<int>(socket.get()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Error::errnoError("setsockopt");
  }
  return okStatus();
}

}  // namespace lagwell::platform
