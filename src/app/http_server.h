// The control API on one listening address. Every connection gets a thread
// of its own from a pool that grows on demand, so clients that hold a
// connection (event streams, slow or idle senders) never keep a command
// waiting; bodies are read only by the route that wants one, up to its limit.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace lagwell::app {

struct App;
class ControlApi;

class HttpServer {
 public:
  // Binds address ("127.0.0.1:8090", "[::1]:8090") with a route table of its own.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& address, App& app);
  ~HttpServer();

  // Serves until Stop; returns an error when serving ended otherwise.
  Status Serve();
  // Stops accepting, ends the event streams and waits for the connections' threads.
  void Stop();
  int port() const { return port_; }

 private:
  HttpServer(std::string address, App& app);
  std::string address_;
  std::unique_ptr<ControlApi> api_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace lagwell::app
