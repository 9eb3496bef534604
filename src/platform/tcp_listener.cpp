#include "platform/tcp_listener.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/tcp_conn.h"

namespace lagwell::platform {

Result<TcpListener> TcpListener::listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return Error::wrap("listen tcp " + std::string(address), hp.error());
  // The system's lookup cuts a larger port number to 16 bits and listens
  // elsewhere.
  if (hp->port.size() > 5 || (!hp->port.empty() && std::stoul("0" + hp->port) > 65535)) {
    return errorf("listen tcp {}: port {} is out of range", address, hp->port);
  }
  return listenOn(address, *hp);
}

Result<Fd> TcpListener::accept(const std::function<void(const Error&)>& onShortage) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds backOff = 5ms;
  bool told = false;
  for (;;) {
    if (closed_.load()) return closedError();
    Try t = acceptOnce();
    if (t.fd) return std::move(*t.fd);
    if (t.again) continue;
    if (closed_.load()) return closedError();
    if (t.error) return *t.error;
    // The connection waits in the system's queue meanwhile.
    if (!told && onShortage) onShortage(*t.shortage);
    told = true;
    for (auto slept = 0ms; slept < backOff && !closed_.load(); slept += 10ms)
      std::this_thread::sleep_for(std::min(10ms, backOff));
    backOff = std::min<std::chrono::milliseconds>(backOff * 2, 1s);
  }
}

}  // namespace lagwell::platform
