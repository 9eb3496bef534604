// The application object: what the control API, the window and the start-up
// share. Built once during start-up, read-only once the tasks run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "relay/sender.h"

namespace httplib {
struct Request;
}

namespace lagwell::settings {
class Store;
}
namespace lagwell::relay {
class Controller;
class Server;
class Storage;
}

namespace lagwell::app {

class Window;

struct App {
  std::string token;  // control token, the secret first path segment
  std::string view;   // view token, for pages OBS browser sources show
  std::string base;   // "http://" + local name of the HTTP address
  std::string rtmp;   // "rtmp://" + local name of the RTMP address
  settings::Store* store = nullptr;
  relay::Controller* ctrl = nullptr;
  relay::Server* srv = nullptr;
  relay::Storage* storage = nullptr;
  Window* ui = nullptr;
  std::string dockURL;
  std::string scriptPath;
  bool noFiles = false;  // a test run writes no dock page or OBS script

  // Configures the buffer storage from the general options.
  void applyStorage();

  // The output of destination id: the first one, or a later one that belongs
  // to a live input (an older session may still be draining).
  std::optional<relay::SessionStatus> sender(const std::string& id);
  // Starts destination id now when OBS already sends on its encoder.
  Status launch(const std::string& id);
  // The off mode of a delay-off command: "cut" when offline, else the
  // request's "off" value, else the stored one.
  std::string offMode(const httplib::Request& req, bool offline);
  // What to ask before quitting, or empty.
  std::string liveWarning();

  // Ends the process with status 0 (from any thread).
  [[noreturn]] void exit();
  // Ends the process in order (every publish ended, every recording
  // finished, every tool process reaped) and then with status; a second
  // call waits for the first.
  [[noreturn]] void stop(const std::string& why, int status);
};

}  // namespace lagwell::app
