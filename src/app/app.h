// The application object: what the control API, the window and the start-up
// share. Built once during start-up, read-only once the tasks run.
#pragma once

#include <memory>
#include <string>

namespace lagwell::settings {
class Store;
}
namespace lagwell::relay {
class Controller;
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
  relay::Storage* storage = nullptr;
  Window* ui = nullptr;
  std::string dockURL;
  std::string scriptPath;
  bool noFiles = false;  // a test run writes no dock page or OBS script

  // Configures the buffer storage from the general options.
  void applyStorage();

  // Ends the process with status 0 (from any thread).
  [[noreturn]] void exit();
};

}  // namespace lagwell::app
