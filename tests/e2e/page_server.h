// The delay-screen page and its fonts served as the control server serves
// them, for a browser to draw without the whole program.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/embedded.h"

namespace lagwell::testing {

class PageServer {
 public:
  PageServer() {
    svr.Get("/slate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(app::webFile("slate.html")->bytes), "text/html; charset=utf-8");
    });
    svr.Get(R"(/fonts/([a-z0-9.-]+))", [](const httplib::Request& req, httplib::Response& res) {
      const auto* f = app::webFile("fonts/" + req.matches[1].str());
      if (f == nullptr) {
        res.status = 404;
        return;
      }
      res.set_content(std::string(f->bytes), req.matches[1].str().ends_with(".css") ? "text/css" : "font/woff2");
    });
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    // A stop before the server runs is lost, and the join would wait for
    // ever (a test that skips ends at once).
    for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PageServer() {
    svr.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/slate"; }

  httplib::Server svr;
  int port = 0;
  std::thread thread;
};

}  // namespace lagwell::testing
