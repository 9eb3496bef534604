// The control API on one listening address. The library parses and routes
// requests; the connections are the server's own, so that no client can hold
// more than its share:
// - every connection has a thread, and there are at most 512 of them;
// - a request has 10 s from its first byte to the end of its body, however
//   slowly it trickles in, and a bounded number of bytes;
// - at most 128 connections may sit between requests or in the middle of
//   sending one; the next one that comes closes the oldest of them (idle ones
//   first), so a command always gets through, while connections that a route
//   holds (event streams) stay;
// - a request that came with a body is answered and its connection closed:
//   what the route didn't read is never taken as the next request.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

namespace lagwell::app {

struct App;

class HttpServer {
 public:
  // Binds address ("127.0.0.1:8090", "[::1]:8090") with a route table of its own.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& address, App& app);
  ~HttpServer();

  // Serves until Stop; returns an error when serving ended otherwise.
  Status serve();
  // Stops accepting, ends the event streams and the connections; Serve
  // returns once their threads are done.
  void stop();
  int port() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lagwell::app
