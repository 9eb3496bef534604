// The dashboard's window: Microsoft Edge, else Google Chrome, in app mode,
// a window of the browser's that shows nothing but the page, with a profile
// of its own in the local cache folder. The window belongs to the browser,
// so it is found through the browser's process: a visible, titled top-level
// window of the process that holds the profile. A later start of the
// browser with the same profile hands its address to that process, which
// opens it in a new window: that is how the window moves to another page.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "platform/browsers.h"
#include "platform/desktop.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/win32_windows.h"

namespace lagwell::platform::shell {
namespace {

using Clock = std::chrono::steady_clock;
// How long a browser may take to show its window.
constexpr auto kWindowWait = std::chrono::seconds(30);
constexpr UINT kTick = 200;  // ms between looks at the window

// Main-thread state, but for the flag other threads read.
struct AppWindow {
  std::string exe;
  std::filesystem::path dataDir;
  std::unique_ptr<Process> browser;   // the process holding the profile
  std::unique_ptr<Process> launcher;  // a later start handing an address to it
  HWND hwnd = nullptr;                // the window shown
  HWND replaced = nullptr;            // the window a new page replaces
  bool waiting = false;               // for a window to show
  Clock::time_point since;
  std::string url;
  std::function<void()> closed;
  UINT_PTR timer = 0;
};
AppWindow app;
std::atomic<bool> open{false};

// The browser's windows that a user sees: visible, titled, owned by nobody.
std::vector<HWND> windowsOf(int64_t pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{static_cast<DWORD>(pid), {}};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner == s->pid && ::IsWindowVisible(w) && ::GetWindow(w, GW_OWNER) == nullptr &&
            ::GetWindowTextLengthW(w) > 0) {
          s->found.push_back(w);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void focus(HWND w) {
  ::ShowWindow(w, ::IsIconic(w) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(w);
}

Result<std::unique_ptr<Process>> launch(const std::string& url) {
  const int screenW = ::GetSystemMetrics(SM_CXSCREEN), screenH = ::GetSystemMetrics(SM_CYSCREEN);
  const auto [w, h] = windowSize(screenW, screenH);
  Process::Options o;
  o.argv = {app.exe,
            "--app=" + url,
            "--user-data-dir=" + utf8FromPath(app.dataDir),
            fmt::format("--window-size={},{}", w, h),
            fmt::format("--window-position={},{}", std::max(0, (screenW - w) / 2), std::max(0, (screenH - h) / 2)),
            "--no-first-run",
            "--no-default-browser-check"};
  auto p = Process::start(std::move(o), Context());
  if (!p) return Error::wrap(fmt::format("{} didn't start", fileNameOf(app.exe)), p.error());
  // It may bring its own window to the front; we are the program the user
  // last clicked (the tray, or the copy that asked us to show).
  ::AllowSetForegroundWindow(static_cast<DWORD>((*p)->pid()));
  return p;
}

void ended(bool failed) REQUIRES(mainThread) {
  if (app.timer != 0) ::KillTimer(nullptr, app.timer);
  app.timer = 0;
  app.hwnd = nullptr;
  app.replaced = nullptr;
  app.waiting = false;
  open = false;
  if (failed) {
    logf("window: {} showed no window, opening the browser instead", fileNameOf(app.exe));
    if (auto st = openBrowser(app.url); !st) logf("can't open the browser: {}", st.error().message());
  }
  if (auto closed = std::move(app.closed)) closed();
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  mainThread.assertHeld();
  if (!app.browser) return;
  const bool gone = app.browser->result().has_value();
  const auto windows = gone ? std::vector<HWND>{} : windowsOf(app.browser->pid());
  if (app.waiting) {
    for (HWND w : windows) {
      if (w == app.replaced) continue;
      // The new page's window is up: the old one goes.
      if (app.replaced != nullptr) ::PostMessageW(app.replaced, WM_CLOSE, 0, 0);
      app.replaced = nullptr;
      app.hwnd = w;
      app.waiting = false;
      focus(w);
      return;
    }
    if (!gone && Clock::now() - app.since < kWindowWait) return;
    if (app.replaced != nullptr && !gone) {
      // The new page never showed: the old window stays.
      app.hwnd = std::exchange(app.replaced, nullptr);
      app.waiting = false;
      return;
    }
    ended(app.replaced == nullptr);
    return;
  }
  if (std::find(windows.begin(), windows.end(), app.hwnd) != windows.end()) return;
  // Closed; the browser may have opened another of ours meanwhile.
  if (!windows.empty()) {
    app.hwnd = windows.front();
    return;
  }
  ended(false);
}

}  // namespace

Status openWindow(const WindowOptions& o) {
  if (open) {
    present();
    return {};
  }
  const auto exe = firstBrowser();
  if (!exe) return Error("no Edge or Chrome found");
  app.exe = *exe;
  app.dataDir = o.dataDir;
  if (auto st = makePrivateDir(app.dataDir); !st) return Error::wrap("the window's profile", st.error());
  // A browser still holding the profile (closing the window may leave it
  // running a while) opens the page itself when it is started again.
  const bool holding = app.browser && !app.browser->result().has_value();
  auto started = launch(o.url);
  if (!started) return started.error();
  (holding ? app.launcher : app.browser) = std::move(*started);
  app.url = o.url;
  app.closed = o.closed;
  app.hwnd = nullptr;
  app.replaced = nullptr;
  app.waiting = true;
  app.since = Clock::now();
  app.timer = ::SetTimer(nullptr, 0, kTick, tick);
  open = true;
  return {};
}

bool windowOpen() { return open; }

void navigate(const std::string& url) {
  if (!open || app.waiting || app.hwnd == nullptr) return;
  auto started = launch(url);
  if (!started) {
    logf("window: {}", started.error().message());
    present();
    return;
  }
  app.launcher = std::move(*started);
  app.url = url;
  app.replaced = app.hwnd;
  app.waiting = true;
  app.since = Clock::now();
}

void present() {
  if (app.hwnd != nullptr) focus(app.hwnd);
}

}  // namespace lagwell::platform::shell
