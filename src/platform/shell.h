// The desktop shell: the main thread's loop, the dashboard's window, a tray
// icon, the folder dialog, question boxes and notifications. On Linux that is
// GTK with a WebKitGTK view and a StatusNotifierItem; on Windows the main
// thread's message loop, a window of Microsoft Edge's or Google Chrome's in
// app mode, the notification area and the system's dialogs. Nothing here is
// touched by runs without a display.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_safety.h"

namespace lagwell::platform::shell {

// The main thread, where the window and the tray live, as a capability the
// compiler checks: what may run only there says REQUIRES(mainThread).
class CAPABILITY("main thread") MainThread {
 public:
  // Code the main loop runs (posted functions, callbacks) says it is there;
  // debug builds check.
  void assertHeld() const ASSERT_CAPABILITY(this);
};
extern MainThread mainThread;

// Starts the desktop on the calling thread, which becomes the main thread;
// false when there is no display to show anything on. Call it before any
// other thread starts.
bool start();
bool started();
// Runs the main loop; returns only when the process ends.
[[noreturn]] void run();
// Runs fn on the main thread, from any thread.
void post(std::function<void()> fn);

// The dashboard window.
struct WindowOptions {
  std::string title;
  std::string url;
  std::filesystem::path dataDir;  // the web view's own storage
  std::function<void()> closed;   // after the window is gone
};
// Opens the window, or says why it can't ("the web view didn't start").
Status openWindow(const WindowOptions& o) REQUIRES(mainThread);
// Any thread.
bool windowOpen();
// Shows an address in the open window and brings it to the front.
void navigate(const std::string& url) REQUIRES(mainThread);
void present() REQUIRES(mainThread);
// The window's size for this screen: 92 % by 88 % of the monitor, at most
// 1280 by 860 (logical pixels).
std::pair<int, int> windowSize(int monitorWidth, int monitorHeight);

// The tray icon with "Open Lagwell" and "Quit", which run on the main
// thread. False when the desktop has no tray host (the program runs on
// without an icon).
bool startTray(const std::string& title, const std::filesystem::path& iconDir, std::function<void()> open,
               std::function<void()> quit) REQUIRES(mainThread);
// Takes the icon away for good, before the process ends, so that no dead one
// stays behind. Any thread.
void removeTray();
// Whether a run that opens no window (-noopen, a start by OBS) still has the
// tray: on Windows it does, as a hidden window costs nothing; on Linux such
// runs never start the desktop toolkit.
extern const bool kTrayWithoutWindow;

// Asks a question with Yes and No (No the default); true for Yes. Any thread.
bool askYesNo(std::string_view title, std::string_view text);
// Shows an error with an OK button and waits for it. Any thread.
void showError(std::string_view title, std::string_view text);
// The folder dialog; "" when cancelled. Any thread but the main one.
std::string pickFolder(std::string_view title);
// A desktop notification. Any thread.
void notify(std::string_view title, std::string_view text);

}  // namespace lagwell::platform::shell
