// The update state of this copy as the control API and the feed show it, and
// the operations the API starts. A build whose version text is no release
// version (a development build) never checks and never installs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/json_fields.h"

namespace lagwell::app {

// Where releases come from, set at build time.
std::string_view releaseHost();

// The install was refused because something is live; an error carrying it
// (is()) says so.
std::error_code errLive();

class updater {
 public:
  explicit updater(std::string version);

  // "version", "busy", "failed", "updated", "page", and "got"/"size" while
  // busy, "available" when a release is known and not skipped.
  json::Json updateState(std::string_view skipped);
  // The version of an installable release, or empty.
  std::string available(std::string_view skipped);
  Status checkUpdate();
  Status install();
  // Whether this copy waited for a new one and took its hand-over.
  bool handoffHere(std::string_view version, int64_t pid);

  bool isRelease() const;
  // The manifest address is the built-in one (not a test server's).
  bool builtInManifest() const { return true; }
  void setUpdated(bool v);

 private:
  const std::string version_;

  std::mutex mu_;  // guards every field below
  bool busy_ = false;
  bool updated_ = false;
  std::string failed_;
  struct Latest {
    std::string version, notes;
  };
  std::optional<Latest> latest_;
  int64_t size_ = 0;
  std::atomic<int64_t> got_{0};
};

}  // namespace lagwell::app
