// The system's folder dialog (the file dialog picking folders), on a thread
// of its own: it needs a single-threaded COM apartment, which the caller's
// thread may not be, and a modal loop that blocks nothing else.
#include <thread>

#include "platform/shell.h"
#include "platform/win32_windows.h"

// After <windows.h>, which it needs.
#include <shobjidl.h>

namespace lagwell::platform::shell {
namespace {

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

std::string pickOnThisThread(std::string_view title) {
  Released<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dialog.p)))) {
    return {};
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog.p->SetTitle(wideFromUtf8(title).c_str());
  // Modal to what the user looks at: the dashboard's window or browser.
  if (dialog.p->Show(::GetForegroundWindow()) != S_OK) return {};  // cancelled
  Released<IShellItem> item;
  if (FAILED(dialog.p->GetResult(&item.p))) return {};
  PWSTR path = nullptr;
  if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return {};
  std::string out = utf8FromWide(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string pickFolder(std::string_view title) {
  std::string out;
  std::thread([&] {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return;
    out = pickOnThisThread(title);
    ::CoUninitialize();
  }).join();
  return out;
}

}  // namespace lagwell::platform::shell
