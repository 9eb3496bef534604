// An advisory lock on a file, held while its FileLock lives: the system lets
// go of it when the holding process ends, however it ends, so a lock that
// nobody holds means its last holder is gone whatever became of its process
// id. Reading the locked file is not hindered. An exclusive flock here; on
// Windows LockFileEx on a byte far past the file's end.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace lagwell::platform {

class FileLock {
 public:
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

  // Makes a new file (none may be there yet) for this user only and writes
  // bytes to it, holding the lock from before the first byte: whoever reads
  // them finds the lock held until this one goes.
  static Result<std::unique_ptr<FileLock>> create(const std::filesystem::path& file, std::string_view bytes);
  // Takes the lock on an existing file without waiting. The result holds
  // nullptr when someone else holds it: another process, or another
  // FileLock of this one.
  static Result<std::unique_ptr<FileLock>> tryLock(const std::filesystem::path& file);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace lagwell::platform
