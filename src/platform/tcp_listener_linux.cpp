#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/net_address.h"
#include "platform/socket_address_linux.h"
#include "platform/tcp_listener.h"

namespace lagwell::platform {

Result<TcpListener> TcpListener::listenOn(std::string_view address, const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const char* host = hp.host.empty() ? nullptr : hp.host.c_str();
  if (hp.host.empty()) hints.ai_family = AF_INET6;  // dual-stack: every interface, both families
  if (const int rc = ::getaddrinfo(host, hp.port.c_str(), &hints, &res); rc != 0) {
    return errorf("listen tcp {}: {}", address, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);

  Error last("listen tcp " + std::string(address) + ": no address");
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error::errnoError("listen tcp " + std::string(address) + ": socket");
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host == nullptr) {
      const int zero = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::errnoError("listen tcp " + std::string(address) + ": bind");
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last = Error::errnoError("listen tcp " + std::string(address));
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    return TcpListener(std::move(fd), describeAddress(bound));
  }
  return last;
}

TcpListener::Try TcpListener::acceptOnce() {
  const int fd = ::accept4(static_cast<int>(fd_.get()), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return {.fd = Fd(fd)};
  const int err = errno;
  if (err == EINTR || err == ECONNABORTED || err == EPROTO) return {.again = true};
  Error e = Error::system("accept", std::error_code(err, std::generic_category()));
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return {.shortage = std::move(e)};
  return {.error = std::move(e)};
}

void TcpListener::close() {
  closed_.store(true);
  // shutdown wakes a thread blocked in accept; the fd itself closes with us.
  ::shutdown(static_cast<int>(fd_.get()), SHUT_RDWR);
}

}  // namespace lagwell::platform
