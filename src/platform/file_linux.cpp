#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/file.h"

namespace lagwell::platform {
namespace {

mode_t bits(FileMode mode) {
  switch (mode) {
    case FileMode::Private:
      return 0600;
    case FileMode::Shared:
      return 0644;
    case FileMode::Executable:
      return 0755;
  }
  return 0600;
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::errnoError("open " + path.string());
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::errnoError("read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeFile(const fs::path& path, std::string_view bytes, FileMode mode, Flush flush) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits(mode)));
  if (!fd.valid()) return Error::errnoError("open " + path.string());
  if (::fchmod(fd.get(), bits(mode)) != 0) return Error::errnoError("chmod " + path.string());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::errnoError("write " + path.string());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (flush == Flush::ToDisk && ::fsync(fd.get()) != 0) return Error::errnoError("sync " + path.string());
  // Closed here so that a failing close is reported.
  if (fd.close() != 0) return Error::errnoError("close " + path.string());
  return {};
}

}  // namespace lagwell::platform
