#include <algorithm>

#include "base/path.h"
#include "platform/browsers.h"
#include "platform/folders.h"
#include "platform/this_process.h"

namespace lagwell::platform {

// Chrome and Edge install for every user under Program Files (64-bit) or
// Program Files (x86), and Chrome for one user under Local AppData.
const std::vector<std::string>& headlessBrowsers() {
  static const std::vector<std::string> list = [] {
    const char* const apps[] = {
        "Google\\Chrome\\Application\\chrome.exe",
        "Microsoft\\Edge\\Application\\msedge.exe",
        "Chromium\\Application\\chrome.exe",
    };
    std::vector<std::string> roots;
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      if (auto v = environmentVariable(var); v && !v->empty()) roots.push_back(*v);
    }
    if (auto local = cacheDir()) roots.push_back(utf8FromPath(*local));
    std::vector<std::string> out;
    for (const char* app : apps) {
      for (const auto& root : roots) {
        std::string path = root + "\\" + app;
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
      }
    }
    return out;
  }();
  return list;
}

}  // namespace lagwell::platform
