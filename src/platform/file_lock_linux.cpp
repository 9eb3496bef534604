#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"

namespace lagwell::platform {
namespace {

// 0 when locked, EWOULDBLOCK when another holds it, or the error.
int lockNow(const Fd& fd) {
  for (;;) {
    if (::flock(static_cast<int>(fd.get()), LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::create(const std::filesystem::path& file, std::string_view bytes) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::errnoError("create " + file.string());
  // Nobody else has seen the file yet (it has nothing in it for a reader).
  if (const int err = lockNow(fd); err != 0) {
    return Error::system("lock " + file.string(), std::error_code(err, std::generic_category()));
  }
  if (auto st = writeAll(fd, bytes, "write " + file.string()); !st) return st.error();
  return std::unique_ptr<FileLock>(new FileLock(std::move(fd)));
}

Result<std::unique_ptr<FileLock>> FileLock::tryLock(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Error::errnoError("open " + file.string());
  if (const int err = lockNow(fd); err != 0) {
    if (err == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return Error::system("lock " + file.string(), std::error_code(err, std::generic_category()));
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(fd)));
}

}  // namespace lagwell::platform
