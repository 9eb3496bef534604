// A relay server in the test process on a loopback port, with the routes the
// test gives it.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "platform/tcp_listener.h"
#include "relay/server.h"
#include "support/flv_publisher.h"
#include "support/rtmp_peers.h"
#include "support/rtmp_sink.h"
#include "support/support.h"

namespace lagwell::testing {

// Runs a relay server on its own thread for as long as the object lives. The constructor wires the
// controller, storage and the test's routes into the server, opens a listener and starts serving;
// the destructor undoes this in the opposite order. Publishers connect to the address that url()
// builds, and tests read or reconfigure the public members while the server runs.
class RelayHarness {
 public:
  explicit RelayHarness(relay::Server::OutputsFn routes, Duration length = std::chrono::seconds(30),
                        relay::SlateMaker* slates = nullptr, size_t maxWaiting = 64)
      : RelayHarness(relay::Timings{}, std::move(routes), length, slates, maxWaiting) {}
  // With timings of the test's own: long scenarios shorten them.
  RelayHarness(relay::Timings timings, relay::Server::OutputsFn routes, Duration length = std::chrono::seconds(30),
               relay::SlateMaker* slates = nullptr, size_t maxWaiting = 64)
      : ctrl(
            length, [] { return relay::MonoClock::now(); }, timings) {
    storage.configure(0, false, dir.path());
    relay::Server::Options o;
    o.ctrl = &ctrl;
    o.storage = &storage;
    o.outputs = std::move(routes);
    o.slates = slates;
    o.maxWaiting = maxWaiting;
    o.timings = timings;
    server = std::make_unique<relay::Server>(o);
    // Port 0 lets the system pick a free port, so harnesses don't collide; url() takes the real
    // one from the listener.
    auto l = platform::TcpListener::listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = std::make_unique<platform::TcpListener>(std::move(*l));
    // Started last, since the thread uses both server and listener.
    serving = std::thread([this] { (void)server->serve(*listener); });
  }
  ~RelayHarness() {
    // Closing the listener is what lets serve() return; join() before it would wait forever.
    listener->close();
    serving.join();
    server.reset();
  }
  std::string url(const std::string& path) const { return "rtmp://" + listener->address() + "/" + path; }

  TempDir dir;
  // The server keeps plain pointers to ctrl and storage, so both are declared before it and
  // outlive it.
  relay::Controller ctrl;
  relay::Storage storage;
  std::unique_ptr<relay::Server> server;
  std::unique_ptr<platform::TcpListener> listener;
  std::thread serving;
};

// The part of url after "#" arrives as the stream key: "#main" is published with key "main".
inline relay::OutputRequest routeTo(const std::string& name, const std::string& url) {
  relay::OutputRequest r;
  r.name = name;
  auto u = parseUrl(url);
  EXPECT_TRUE(u.ok()) << url;
  r.url = *u;
  return r;
}

// Every stream to each of the sinks, as destinations "d0", "d1", ...
inline relay::Server::OutputsFn routesToEach(const std::vector<std::unique_ptr<RtmpSink>>& sinks) {
  // Holds a reference to the caller's vector, which must outlive the harness.
  return [&sinks](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
    std::vector<relay::OutputRequest> rs;
    for (size_t i = 0; i < sinks.size(); ++i) rs.push_back(routeTo("d" + std::to_string(i), sinks[i]->url() + "#k"));
    return rs;
  };
}

// The sample stream, played `loops` times to url.
inline PublishOptions publishTo(const std::string& url, int loops) {
  PublishOptions o;
  o.url = url;
  o.tags = sampleFlvTags();
  // With 0 the publisher keeps playing until the test calls stop().
  o.loops = loops;
  return o;
}

}  // namespace lagwell::testing
