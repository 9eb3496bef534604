// A listening TCP socket that hands out accepted connections.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/net_address.h"

namespace lagwell::platform {

class TcpListener {
 public:
  // Listens on "host:port"; an empty host means every interface.
  static Result<TcpListener> listen(std::string_view address);

  TcpListener(TcpListener&& o) noexcept : fd_(std::move(o.fd_)), address_(std::move(o.address_)) {}
  TcpListener(const TcpListener&) = delete;

  // Waits for the next connection. Fails once close() was called. A shortage
  // of descriptors or memory does not fail it: it backs off (up to a second
  // between tries) and tries again until the shortage ends, calling
  // onShortage once at its start, where the caller can log it and let go of
  // something.
  Result<Fd> accept(const std::function<void(const Error&)>& onShortage = {});
  // Makes a waiting accept() return; safe from another thread.
  void close();
  // The address actually bound ("127.0.0.1:40123"), useful with port 0.
  const std::string& address() const { return address_; }

 private:
  TcpListener(Fd fd, std::string address) : fd_(std::move(fd)), address_(std::move(address)) {}
  // Listens on a host and port already checked, each system's; listen's
  // errors name address.
  static Result<TcpListener> listenOn(std::string_view address, const HostPort& hp);
  // One try at the next connection, each system's: a connection; nothing
  // yet (again); a shortage of descriptors or memory, which accept waits
  // out; or another error. accept loops over it.
  struct Try {
    std::optional<Fd> fd;
    bool again = false;
    std::optional<Error> shortage;
    std::optional<Error> error;
  };
  Try acceptOnce();

  Fd fd_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

}  // namespace lagwell::platform
