// The process from start to end: what it owns, the phases it starts in, the
// threads it runs and its one way out.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/options.h"
#include "app/test_hooks.h"
#include "base/error.h"
#include "base/task_group.h"

namespace lagwell::platform {
class FolderPicker;
class InstanceLock;
class TcpListener;
}  // namespace lagwell::platform
namespace lagwell::relay {
class Controller;
class Server;
class SlateMaker;
class Storage;
}  // namespace lagwell::relay
namespace lagwell::settings {
class Store;
}

namespace lagwell::app {

class HttpServer;
class Window;

class Program {
 public:
  explicit Program(std::vector<std::string> args);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  // Starts in phases and then runs the window loop until stop(). Returns
  // only when the process ends before anything runs, with its exit status.
  int run();

  // Ends the process in order: every publish ended, every recording
  // finished, every tool process reaped, every thread of the program
  // joined (or the shutdown budget spent), then exits with status. From any
  // thread; a second call waits for the first.
  [[noreturn]] void stop(std::string_view why, int status);

 private:
  // One HTTP address, bound before it is served.
  struct HttpListener {
    std::string address;
    std::shared_ptr<HttpServer> server;
  };

  // The phases of run(), in order. A phase that returns a status ends the
  // process there.
  std::optional<int> readCommandLine();
  std::optional<int> openProgramFolder();
  void openSettings();
  void buildRelay();
  std::optional<int> becomeTheRunningCopy();
  void startLog();
  std::optional<int> rollBackBrokenUpdate();
  void buildApp();
  void unpackTools();
  void listen();
  void openDesktop();
  void serve();
  void announce();
  [[noreturn]] void showWindow();

  // A start that can't go on: the log (and the terminal) says why.
  [[noreturn]] void fail(std::string_view line);
  // The same, also in a dialog when there is a desktop to show it on.
  [[noreturn]] void cantStart(std::string_view dialogText, std::string_view logText);
  // option names the command-line option that sets the address.
  [[noreturn]] void cantListen(std::string_view option, std::string_view address, const Error& why);
  [[noreturn]] void settingsFailed(const std::filesystem::path& path, const Error& why);
  // Binds HTTP on one address, later served until stop; an optional twin
  // that can't listen is skipped.
  void listenHTTP(const std::string& address, bool required);
  void serveHTTP(const HttpListener& l);
  void serveRTMP(std::shared_ptr<platform::TcpListener> listener);
  [[noreturn]] void exitWith(int status);

  const std::vector<std::string> args_;
  const TestHooks hooks_;
  Options opt_;
  bool fromOBS_ = false;
  bool updated_ = false;  // started by the copy it updates
  std::filesystem::path programDir_;
  std::string token_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<relay::Controller> ctrl_;
  std::unique_ptr<relay::Storage> storage_;
  std::unique_ptr<relay::SlateMaker> slates_;
  std::unique_ptr<relay::Server> srv_;
  std::unique_ptr<platform::InstanceLock> lock_;
  std::unique_ptr<Updater> upd_;
  std::unique_ptr<platform::FolderPicker> picker_;
  std::unique_ptr<Window> window_;
  App app_;
  std::vector<HttpListener> http_;
  std::vector<std::shared_ptr<platform::TcpListener>> listeners_;
  TaskGroup tasks_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;  // tasks may run: the way out goes through stop()
};

}  // namespace lagwell::app
