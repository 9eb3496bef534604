// Stands in for Microsoft Edge in app mode in the Windows desktop tests,
// where no real browser runs under Wine. Like Edge it shows a top-level
// window titled as the dashboard's page is ("Lagwell"), at the size and place
// its arguments ask for, and it hands the address of a later start with the
// same profile (--user-data-dir) to the first one, which opens a window of
// its own for it and ends when its last window closes. What happens goes,
// a line each, to the file that LAGWELL_WINDOW_BROWSER_LOG names:
//   start ARG...      how it was started (arguments tab-separated)
//   headless ARG...   a headless start (the delay screen's picture): like
//                     Edge it shows no window, and this one draws nothing
//   window HWND URL   a window shown
//   handoff URL       an address a later start handed over
//   active HWND       a window came to the front
//   closed HWND       a window went
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Needs <windows.h> first.
#include <shellapi.h>

namespace {

std::wstring logFile;
int windows = 0;

std::string utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

void note(const std::string& line) {
  if (logFile.empty()) return;
  if (FILE* f = ::_wfopen(logFile.c_str(), L"ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string handle(HWND w) { return std::to_string(reinterpret_cast<uintptr_t>(w)); }

// The value of --name=VALUE among the arguments, or "".
std::wstring option(const std::vector<std::wstring>& args, const std::wstring& name) {
  const std::wstring prefix = L"--" + name + L"=";
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return L"";
}

LRESULT CALLBACK pageProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) note("active " + handle(w));
      break;
    case WM_DESTROY:
      note("closed " + handle(w));
      if (--windows == 0) ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

int width = 800, height = 600, left = CW_USEDEFAULT, top = CW_USEDEFAULT;

void showPage(const std::wstring& url) {
  HWND w = ::CreateWindowExW(0, L"LagwellTestPage", L"Lagwell", WS_OVERLAPPEDWINDOW, left, top, width, height, nullptr,
                             nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ++windows;
  note("window " + handle(w) + " " + utf8(url));
  ::ShowWindow(w, SW_SHOW);
  ::SetForegroundWindow(w);
}

// The first start's hidden window takes the addresses of later ones.
LRESULT CALLBACK hostProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    const std::wstring url(static_cast<const wchar_t*>(data->lpData), data->cbData / sizeof(wchar_t));
    note("handoff " + utf8(url));
    showPage(url);
    return TRUE;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

void pair(const std::wstring& text, int& a, int& b) {
  const auto comma = text.find(L',');
  if (comma == std::wstring::npos) return;
  a = std::stoi(text.substr(0, comma));
  b = std::stoi(text.substr(comma + 1));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::wstring> args(argv + 1, argv + n);
  if (const wchar_t* f = ::_wgetenv(L"LAGWELL_WINDOW_BROWSER_LOG")) logFile = f;
  const bool headless =
      std::any_of(args.begin(), args.end(), [](const std::wstring& a) { return a.rfind(L"--headless", 0) == 0; });
  std::string line = headless ? "headless" : "start";
  for (const auto& a : args) line += "\t" + utf8(a);
  note(line);
  if (headless) return 1;

  const std::wstring url = option(args, L"app");
  const std::wstring profile = option(args, L"user-data-dir");
  if (HWND first = ::FindWindowExW(HWND_MESSAGE, nullptr, L"LagwellTestBrowser", profile.c_str())) {
    COPYDATASTRUCT data{0, static_cast<DWORD>(url.size() * sizeof(wchar_t)), const_cast<wchar_t*>(url.data())};
    ::SendMessageW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    return 0;
  }
  pair(option(args, L"window-size"), width, height);
  pair(option(args, L"window-position"), left, top);
  WNDCLASSW host{};
  host.lpfnWndProc = hostProc;
  host.hInstance = instance;
  host.lpszClassName = L"LagwellTestBrowser";
  ::RegisterClassW(&host);
  ::CreateWindowExW(0, L"LagwellTestBrowser", profile.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  WNDCLASSW page{};
  page.lpfnWndProc = pageProc;
  page.hInstance = instance;
  page.hbrBackground = static_cast<HBRUSH>(::GetStockObject(DKGRAY_BRUSH));
  page.lpszClassName = L"LagwellTestPage";
  ::RegisterClassW(&page);
  showPage(url);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}
