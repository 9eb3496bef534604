// The program's window: the dashboard in a web view window of its own on the
// main thread, one at a time; or, without a desktop to show it on, in the
// default browser.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "platform/shell.h"

namespace lagwell::app {

class Window {
 public:
  // page: the dashboard address; testRun: a test run leaves the window alone.
  Window(std::string page, std::string title, bool testRun, std::filesystem::path dataDir)
      : page_(std::move(page)), title_(std::move(title)), testRun_(testRun), dataDir_(std::move(dataDir)) {}

  // Shows the dashboard, on a destination when dest (already escaped) is
  // set. From any thread; returns at once.
  void open(std::string_view dest);
  bool isOpen();
  // Runs the main thread's loop; returns only when the process ends.
  [[noreturn]] void run();
  // Called once, after the first window of the run closed (or the browser
  // opened instead).
  std::function<void()> firstClosed;

 private:
  void show(const std::string& url) REQUIRES(platform::shell::mainThread);
  std::string page_, title_;
  bool testRun_;
  std::filesystem::path dataDir_;
  Mutex mu_;
  bool opening_ GUARDED_BY(mu_) = false;
  bool shown_ GUARDED_BY(mu_) = false;
};

}  // namespace lagwell::app
