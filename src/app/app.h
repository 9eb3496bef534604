// The application object: what the control API, the window and the start-up
// share. Built once during start-up, read-only once the tasks run.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_group.h"
#include "relay/sender.h"

namespace lagwell::settings {
class Store;
}
namespace lagwell::platform {
class FolderPicker;
}
namespace lagwell::update {
class Updater;
}
namespace lagwell::relay {
class Controller;
class Server;
class Storage;
}  // namespace lagwell::relay

namespace lagwell::app {

class Window;
using update::Updater;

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
  Updater* upd = nullptr;
  platform::FolderPicker* picker = nullptr;
  std::string dockURL;
  std::string scriptPath;
  // A test run (-test): it writes no dock page or OBS script, and the
  // dashboard carries the page tests' handle.
  bool testRun = false;
  // The program's threads: work started here ends with the program.
  TaskGroup* tasks = nullptr;
  // The program's way out (see stop).
  std::function<void(std::string_view why, int status)> end;

  // Writes the OBS dock page and script into the program folder and notes
  // where they are; a test run writes nothing.
  void writeFiles(const std::filesystem::path& programDir);

  // Configures the buffer storage from the general options.
  void applyStorage();

  // Starts destination id now when OBS already sends on its encoder.
  Status launch(const std::string& id);
  // The off mode of a delay-off command: "cut" when offline, else the
  // requested one, else the stored one.
  std::string offMode(std::string_view requested, bool offline);
  // OBS is connected on some encoder, or something is sent or recorded.
  bool live();
  bool delayOff();
  // Live, or a delay is on: what settings and updates must not disturb.
  bool liveOrDelayed() { return live() || !delayOff(); }
  // What to ask before quitting, or empty.
  std::string liveWarning();

  // The tray's Quit: asks first while live or while the delay is on; true
  // when the program quits.
  bool trayQuit();

  // Quits once nothing is live any more: OBS gone and every output finished,
  // so a delayed stream plays out first, however long the delay. A stream
  // that starts meanwhile keeps the program open. Returns at once.
  void quitWhenDone();

  // Runs fn on a thread of the program; its context ends when the program stops.
  void background(std::string name, std::function<void(const Context&)> fn);

  // Ends the process with status 0 (from any thread).
  [[noreturn]] void exit();
  // Ends the process in order (every publish ended, every recording
  // finished, every tool process reaped) and then with status; a second
  // call waits for the first.
  [[noreturn]] void stop(std::string_view why, int status);

 private:
  std::atomic<bool> quitWaiting_{false};
};

}  // namespace lagwell::app
