// One running copy per user. A Windows build holds the named mutex
// "Local\Lagwell"; here an exclusive flock on a file in the program folder
// stands for it, released by the kernel when the process ends however it ends.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "platform/fd.h"

namespace lagwell::platform {

class InstanceLock {
 public:
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock without waiting. The result holds nullptr when another
  // process holds it already.
  static Result<std::unique_ptr<InstanceLock>> tryAcquire(const std::filesystem::path& file);

 private:
  explicit InstanceLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// The lock file inside the program folder.
inline constexpr const char* kLockFileName = "lagwell.lock";

}  // namespace lagwell::platform
