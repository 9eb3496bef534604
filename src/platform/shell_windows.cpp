// The Windows desktop shell's main thread: its message loop, functions
// posted to it, and the message boxes. The tray, the window and the folder
// dialog are in shell_*_windows.cpp.
#include <atomic>
#include <cassert>
#include <deque>
#include <thread>

#include "base/mutex.h"
#include "platform/shell.h"
#include "platform/win32_windows.h"

namespace lagwell::platform::shell {
namespace {

std::atomic<bool> running{false};
std::atomic<DWORD> mainId{0};

// What post() queued for the main thread; a thread message wakes its loop.
constexpr UINT kRunPosted = WM_APP + 1;
Mutex postedMu;
std::deque<std::function<void()>> posted GUARDED_BY(postedMu);

void runPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(postedMu);
      if (posted.empty()) return;
      fn = std::move(posted.front());
      posted.pop_front();
    }
    fn();
  }
}

// A message box owned by nobody, in front of the other windows: the program
// may have no window of its own to own it.
int box(std::string_view title, std::string_view text, UINT style) {
  return ::MessageBoxW(nullptr, wideFromUtf8(text).c_str(), wideFromUtf8(title).c_str(),
                       style | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace

MainThread mainThread;

void MainThread::assertHeld() const { assert(::GetCurrentThreadId() == mainId); }

bool start() {
  if (running) return true;
  // The thread gets its message queue now, so posts made before run() wait
  // in it instead of failing.
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  mainId = ::GetCurrentThreadId();
  running = true;
  return true;
}

bool started() { return running; }

void run() {
  for (;;) {
    MSG msg;
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) continue;
    if (msg.hwnd == nullptr && msg.message == kRunPosted) {
      runPosted();
      continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void post(std::function<void()> fn) {
  {
    MutexLock lock(postedMu);
    posted.push_back(std::move(fn));
  }
  ::PostThreadMessageW(mainId, kRunPosted, 0, 0);
}

bool askYesNo(std::string_view title, std::string_view text) {
  return box(title, text, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

void showError(std::string_view title, std::string_view text) { box(title, text, MB_OK | MB_ICONERROR); }

}  // namespace lagwell::platform::shell
