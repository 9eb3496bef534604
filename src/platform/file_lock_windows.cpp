#include "base/path.h"
#include "platform/file_lock.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// The locked byte lies far past any end a file here has: LockFileEx's locks
// are mandatory for the range they cover, and the file's own bytes stay
// readable by others.
constexpr DWORD kLockedOffsetHigh = 0x7FFFFFFF;

Fd openShared(const std::filesystem::path& file, DWORD access, DWORD disposition) {
  // Shared for everything, deleting included, as files are on Linux: the
  // lock alone tells holders apart.
  const HANDLE h = ::CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return Fd(h == INVALID_HANDLE_VALUE ? kNoHandle : fromHandle(h));
}

// ERROR_SUCCESS when locked, ERROR_LOCK_VIOLATION when another holds it, or
// the error.
DWORD lockNow(const Fd& fd) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockedOffsetHigh;
  if (::LockFileEx(toHandle(fd.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return ERROR_SUCCESS;
  return ::GetLastError();
}

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::create(const std::filesystem::path& file, std::string_view bytes) {
  // CREATE_NEW fails on a file that is there, as O_EXCL does.
  Fd fd = openShared(file, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (!fd.valid()) return lastError("create " + utf8FromPath(file));
  if (const DWORD err = lockNow(fd); err != ERROR_SUCCESS) return win32Error("lock " + utf8FromPath(file), err);
  if (auto st = writeAll(fd, bytes, "write " + utf8FromPath(file)); !st) return st.error();
  return std::unique_ptr<FileLock>(new FileLock(std::move(fd)));
}

Result<std::unique_ptr<FileLock>> FileLock::tryLock(const std::filesystem::path& file) {
  Fd fd = openShared(file, GENERIC_READ, OPEN_EXISTING);
  if (!fd.valid()) return lastError("open " + utf8FromPath(file));
  if (const DWORD err = lockNow(fd); err != ERROR_SUCCESS) {
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::unique_ptr<FileLock>();
    return win32Error("lock " + utf8FromPath(file), err);
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(fd)));
}

}  // namespace lagwell::platform
