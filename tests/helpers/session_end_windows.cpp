// Tells the program's tray window that the session ends, as Windows does at
// log-off or shutdown: WM_QUERYENDSESSION, then WM_ENDSESSION with the
// answer given on the command line ("1": it ends; "0": it was cancelled).
// Ends with status 0 once the window has answered, 2 when there is none.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const bool ends = argc > 1 && std::wcscmp(argv[1], L"1") == 0;
  HWND tray = ::FindWindowW(L"LagwellTray", nullptr);
  if (tray == nullptr) return 2;
  ::SendMessageW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  ::SendMessageW(tray, WM_ENDSESSION, ends ? TRUE : FALSE, ENDSESSION_LOGOFF);
  return 0;
}
