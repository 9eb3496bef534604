#include "platform/tcp_listener.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/tcp_conn.h"

namespace lagwell::platform {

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
