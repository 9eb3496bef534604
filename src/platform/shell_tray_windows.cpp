// The tray icon in the notification area: a hidden window of the main
// thread's receives its clicks, Explorer's restarts and the end of the
// session; the menu has "Open Lagwell" and "Quit"; notifications are the
// icon's balloon.
#include "base/mutex.h"
#include "platform/shell.h"
#include "platform/stop_request_windows.h"
#include "platform/win32_windows.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace lagwell::platform::shell {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;  // the icon's callback, on the tray window
constexpr UINT kOpenCommand = 1, kQuitCommand = 2;
constexpr int kIconResource = 1;

struct Tray {
  Mutex mu;
  NOTIFYICONDATAW nid GUARDED_BY(mu){};
  bool added GUARDED_BY(mu) = false;
  bool removed GUARDED_BY(mu) = false;
  UINT taskbarMade = 0;  // "TaskbarCreated", set before the window exists
  // Run on the main thread, the tray window's.
  std::function<void()> open, quit;
};

Tray& tray() {
  static Tray* t = new Tray();  // the window procedure may run while the process ends
  return *t;
}

// Copies at most what the field holds, always terminated.
template <size_t N>
void copyText(wchar_t (&field)[N], std::string_view text) {
  const std::wstring w = wideFromUtf8(text);
  const size_t n = std::min(w.size(), N - 1);
  std::copy_n(w.data(), n, field);
  field[n] = L'\0';
}

void showMenu(HWND hwnd) REQUIRES(mainThread) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  ::AppendMenuW(menu, MF_STRING, kOpenCommand, L"Open Lagwell");
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, kQuitCommand, L"Quit");
  ::SetMenuDefaultItem(menu, kOpenCommand, FALSE);
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes on a click elsewhere only when its owner is in front.
  ::SetForegroundWindow(hwnd);
  const UINT command = static_cast<UINT>(
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x, at.y, 0, hwnd, nullptr));
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  Tray& t = tray();
  if (command == kOpenCommand && t.open) t.open();
  if (command == kQuitCommand && t.quit) t.quit();
}

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Tray& t = tray();
  if (msg == kTrayMessage) {
    mainThread.assertHeld();
    switch (LOWORD(lp)) {
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        showMenu(hwnd);
        break;
      case WM_LBUTTONUP:
        if (t.open) t.open();
        break;
    }
    return 0;
  }
  if (t.taskbarMade != 0 && msg == t.taskbarMade) {
    // Explorer started again, with an empty notification area.
    MutexLock lock(t.mu);
    if (!t.removed) t.added = ::Shell_NotifyIconW(NIM_ADD, &t.nid) != FALSE;
    return 0;
  }
  switch (msg) {
    case WM_ENDSESSION:
      // Windows ends the process once this returns: the orderly stop runs
      // first. A cancelled shutdown (wParam 0) changes nothing.
      if (wp != 0) sessionEnds();
      return 0;
    case WM_CLOSE:
      return 0;  // nobody closes the tray's window but the program
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

const bool kTrayWithoutWindow = true;

// The icon is the program's own (resource 1), so iconDir isn't needed here.
bool startTray(const std::string& title, const std::filesystem::path&, std::function<void()> open,
               std::function<void()> quit) {
  Tray& t = tray();
  t.open = std::move(open);
  t.quit = std::move(quit);
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayProc;
  wc.hInstance = instance;
  wc.lpszClassName = L"LagwellTray";
  ::RegisterClassExW(&wc);
  t.taskbarMade = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window, though never shown: a message-only one would miss
  // the broadcasts (Explorer's restart, the session's end).
  HWND hwnd = ::CreateWindowExW(0, L"LagwellTray", L"LagwellTray", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) return false;
  MutexLock lock(t.mu);
  t.nid.cbSize = sizeof t.nid;
  t.nid.hWnd = hwnd;
  t.nid.uID = 1;
  t.nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  t.nid.uCallbackMessage = kTrayMessage;
  t.nid.hIcon = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  copyText(t.nid.szTip, title);
  // Without Explorer running yet, the icon comes when it sends TaskbarCreated.
  t.added = ::Shell_NotifyIconW(NIM_ADD, &t.nid) != FALSE;
  return t.added;
}

void removeTray() {
  Tray& t = tray();
  MutexLock lock(t.mu);
  if (t.removed || t.nid.hWnd == nullptr) return;
  t.removed = true;
  ::Shell_NotifyIconW(NIM_DELETE, &t.nid);
}

// The icon's balloon; nothing without an icon.
void notify(std::string_view title, std::string_view text) {
  Tray& t = tray();
  NOTIFYICONDATAW nid;
  {
    MutexLock lock(t.mu);
    if (t.removed || !t.added) return;
    nid = t.nid;
  }
  nid.uFlags |= NIF_INFO;
  copyText(nid.szInfoTitle, title);
  copyText(nid.szInfo, text);
  nid.dwInfoFlags = NIIF_INFO;
  ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

}  // namespace lagwell::platform::shell
