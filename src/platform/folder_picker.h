// The folder dialog, one at a time: a second request while one is open is
// answered "busy" at once instead of stacking dialogs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include "base/mutex.h"

namespace lagwell::platform {

class FolderPicker {
 public:
  // Shows a dialog titled title and returns the chosen folder, "" when cancelled.
  using Dialog = std::function<std::string(std::string_view title)>;

  // Without a dialog of the desktop's, every request answers as cancelled.
  explicit FolderPicker(Dialog dialog = {}) : dialog_(std::move(dialog)) {}

  struct Pick {
    std::string path;
    bool busy = false;
  };
  // Blocks until the dialog closes.
  Pick pick(std::string_view title) {
    if (!open_.tryLock()) return {"", true};
    Pick p{dialog_ ? dialog_(title) : std::string(), false};
    open_.unlock();
    return p;
  }

 private:
  Dialog dialog_;
  Mutex open_;  // held while a dialog is open
};

}  // namespace lagwell::platform
