/*
 * Does the work of whole-file operations and of File through POSIX calls, turning failures into
 * errors that name the step and a path. To replace a file safely, a caller writes a new one with
 * writeFile and Flush::ToDisk, then moves it into place with replaceFile. A File keeps just a
 * descriptor and the path for its error texts. In-order reads and writes share that descriptor's
 * position, while readAt and writeAt neither use nor move it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Reached only by a value outside the enum, which then gets the narrowest rights.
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
    // Appends by count, so zero bytes in the file are kept and a short read adds only what
    // arrived.
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeFile(const fs::path& path, std::string_view bytes, FileMode mode, Flush flush) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits(mode)));
  if (!fd.valid()) return Error::errnoError("open " + path.string());
  // The mode passed to open counts only for a new file and is cut by the umask: 0755 under umask
  // 077 gives 0700. fchmod sets it exactly, on an older file too, and before the first byte is
  // written.
  if (::fchmod(fd.get(), bits(mode)) != 0) return Error::errnoError("chmod " + path.string());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::errnoError("write " + path.string());
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (flush == Flush::ToDisk && ::fsync(fd.get()) != 0) return Error::errnoError("sync " + path.string());
  // Closed here so that a failing close is reported.
  if (fd.close() != 0) return Error::errnoError("close " + path.string());
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  // rename swaps the name atomically within one file system; between two it fails with EXDEV and
  // to stays as it was.
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::errnoError("rename " + from.string());
  return {};
}

Status setFileMode(const fs::path& path, FileMode mode) {
  if (::chmod(path.c_str(), bits(mode)) != 0) return Error::errnoError("chmod " + path.string());
  return {};
}

bool isExecutable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

const std::string_view kExecutableSuffix = "";
const char kPathListSeparator = ':';

Result<std::optional<unsigned>> fileModeBits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::errnoError("stat " + path.string());
  // Masks off the file type and the set-id and sticky bits: 0100600 becomes 0600.
  return std::optional<unsigned>(st.st_mode & 0777);
}

Result<fs::path> createTempFile(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::string name = (dir / (std::string(prefix) + "XXXXXX")).string();
  name += suffix;
  // mkstemps fills in the six X's inside name itself, so name is the real path afterwards. It must
  // be told how many characters follow them, 4 for ".tmp".
  Fd fd(::mkstemps(name.data(), static_cast<int>(suffix.size())));
  if (!fd.valid()) return Error::errnoError("create " + name);
  return fs::path(name);
}

Result<fs::path> createTempDir(const fs::path& dir, std::string_view prefix) {
  std::string name = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return Error::errnoError("create " + name);
  return fs::path(name);
}

Result<File> File::create(const fs::path& path, FileMode mode) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, bits(mode)));
  if (!fd.valid()) return Error::errnoError("open " + path.string());
  return File(std::move(fd), path);
}

Result<File> File::open(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::errnoError("open " + path.string());
  return File(std::move(fd), path);
}

Status File::write(std::string_view bytes) { return writeAll(fd_, bytes, "write " + path_.string()); }

Result<size_t> File::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(fd_.get()), buf.data(), buf.size());
    // May be fewer bytes than buf holds even before the end of the file; for a buf that isn't
    // empty, only 0 means the end.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::errnoError("read " + path_.string());
  }
}

Status File::sync() {
  if (::fsync(static_cast<int>(fd_.get())) != 0) return Error::errnoError("sync " + path_.string());
  return {};
}

Status File::close() {
  if (fd_.close() != 0) return Error::errnoError("close " + path_.string());
  return {};
}

Status File::writeAt(std::span<const uint8_t> bytes, int64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    // With 10 bytes for offset 100, a first call that writes 4 is followed by one for 6 bytes at
    // 104.
    const ssize_t w = ::pwrite(static_cast<int>(fd_.get()), bytes.data() + done, bytes.size() - done,
                               offset + static_cast<int64_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::errnoError("write " + path_.string());
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

Status File::readAt(std::span<uint8_t> buf, int64_t offset) const {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t r =
        ::pread(static_cast<int>(fd_.get()), buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::errnoError("read " + path_.string());
    // The file ended before buf was full. errno isn't set by this, so the text is spelled out; an
    // empty buf never gets here and succeeds.
    if (r == 0) return Error("read " + path_.string() + ": unexpected end of file");
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace lagwell::platform
