#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/instance_lock.h"

namespace lagwell::platform {

Result<std::unique_ptr<InstanceLock>> InstanceLock::tryAcquire(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::errnoError("open " + file.string());
  if (::flock(static_cast<int>(fd.get()), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return Error::system("lock " + file.string(), std::error_code(err, std::generic_category()));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

}  // namespace lagwell::platform
