// The program's window. Until the desktop shell has a web view of its own,
// the dashboard opens in the default browser, as it does on a machine
// without an embedded browser runtime.
#pragma once

#include <string>
#include <string_view>

namespace lagwell::app {

class Window {
 public:
  // page: the dashboard address; testRun: a test run leaves the window alone.
  Window(std::string page, bool testRun) : page_(std::move(page)), testRun_(testRun) {}

  // Shows the dashboard, on a destination when dest (already escaped) is set.
  void open(std::string_view dest);
  // Runs the main thread's loop; returns only when the process ends.
  [[noreturn]] void run();

 private:
  std::string page_;
  bool testRun_;
};

}  // namespace lagwell::app
