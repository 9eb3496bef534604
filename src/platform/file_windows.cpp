#include <openssl/rand.h>

#include <algorithm>
#include <cwctype>

#include "base/path.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// Windows has no mode bits to give: a file takes the rights of its folder,
// and the folders private files go in are the user's alone (the profile, or
// one makeDirs made so). What is left to do is keep a file writable for the
// next write.
Status makeWritable(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("attributes " + utf8FromPath(path));
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0 && !::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY))
    return lastError("attributes " + utf8FromPath(path));
  return {};
}

Fd openFile(const fs::path& path, DWORD access, DWORD disposition) {
  // Shared for deleting too, so that a file open here can still be replaced
  // or removed as it can on Linux.
  const HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return Fd(h == INVALID_HANDLE_VALUE ? kNoHandle : fromHandle(h));
}

// Creates or truncates; an older read-only file is made writable first, as
// O_TRUNC on a file of ours would succeed on Linux.
Result<Fd> createOrTruncate(const fs::path& path, DWORD access) {
  Fd fd = openFile(path, access, CREATE_ALWAYS);
  if (!fd.valid() && ::GetLastError() == ERROR_ACCESS_DENIED && makeWritable(path).ok())
    fd = openFile(path, access, CREATE_ALWAYS);
  if (!fd.valid()) return lastError("open " + utf8FromPath(path));
  // Some file systems (Wine's among them) truncate a read-only file and
  // leave it read-only.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto st = makeWritable(path); !st) return st.error();
  }
  return fd;
}

// WriteFile and ReadFile take a DWORD count; larger spans go in pieces.
DWORD piece(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, 1u << 30)); }

OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  Fd fd = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!fd.valid()) return lastError("open " + utf8FromPath(path));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(toHandle(fd.get()), buf, sizeof buf, &n, nullptr)) return lastError("read " + utf8FromPath(path));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status writeFile(const fs::path& path, std::string_view bytes, FileMode mode, Flush flush) {
  (void)mode;  // see makeWritable
  auto fd = createOrTruncate(path, GENERIC_WRITE);
  if (!fd) return fd.error();
  if (auto st = writeAll(*fd, bytes, "write " + utf8FromPath(path)); !st) return st;
  if (flush == Flush::ToDisk && !::FlushFileBuffers(toHandle(fd->get())))
    return lastError("sync " + utf8FromPath(path));
  if (fd->close() != 0) return lastError("close " + utf8FromPath(path));
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  // The C library's rename fails when to exists; this replaces it in one step.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError("rename " + utf8FromPath(from));
  return {};
}

Status setFileMode(const fs::path& path, FileMode mode) {
  (void)mode;
  return makeWritable(path);
}

bool isExecutable(const fs::path& path) {
  std::wstring ext = path.extension().wstring();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return std::towlower(c); });
  if (ext != L".exe") return false;
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

const std::string_view kExecutableSuffix = ".exe";
const char kPathListSeparator = ';';

Result<std::optional<unsigned>> fileModeBits(const fs::path&) { return std::optional<unsigned>(); }

namespace {

// A new name in dir, prefix and random characters and suffix, that make
// (which fails on a name that is there) could create: what (a file, a
// folder) no other caller got.
Result<fs::path> createNew(const fs::path& dir, std::string_view prefix, std::string_view suffix, std::string_view what,
                           BOOL (*make)(const fs::path&)) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return Error("no random bytes for a file name");
    std::string name(prefix);
    for (const unsigned char r : random) name += kChars[r % (sizeof kChars - 1)];
    name += suffix;
    const fs::path path = dir / pathFromUtf8(name);
    if (make(path)) return path;
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return win32Error("create " + utf8FromPath(path), err);
  }
  return Error("create " + std::string(what) + " in " + utf8FromPath(dir) + ": every name tried was taken");
}

}  // namespace

Result<fs::path> createTempFile(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  return createNew(dir, prefix, suffix, "a file", [](const fs::path& path) -> BOOL {
    // CREATE_NEW fails on a name another caller took, as O_EXCL does.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    ::CloseHandle(h);
    return TRUE;
  });
}

Result<fs::path> createTempDir(const fs::path& dir, std::string_view prefix) {
  return createNew(dir, prefix, "", "a folder",
                   [](const fs::path& path) { return ::CreateDirectoryW(path.c_str(), nullptr); });
}

Result<File> File::create(const fs::path& path, FileMode mode) {
  (void)mode;
  auto fd = createOrTruncate(path, GENERIC_READ | GENERIC_WRITE);
  if (!fd) return fd.error();
  return File(std::move(*fd), path);
}

Result<File> File::open(const fs::path& path) {
  Fd fd = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!fd.valid()) return lastError("open " + utf8FromPath(path));
  return File(std::move(fd), path);
}

Status File::write(std::string_view bytes) { return writeAll(fd_, bytes, "write " + utf8FromPath(path_)); }

Result<size_t> File::read(std::span<char> buf) {
  DWORD n = 0;
  if (!::ReadFile(toHandle(fd_.get()), buf.data(), piece(buf.size()), &n, nullptr))
    return lastError("read " + utf8FromPath(path_));
  return static_cast<size_t>(n);
}

Status File::sync() {
  if (!::FlushFileBuffers(toHandle(fd_.get()))) return lastError("sync " + utf8FromPath(path_));
  return {};
}

Status File::close() {
  if (fd_.close() != 0) return lastError("close " + utf8FromPath(path_));
  return {};
}

// The handle is opened for synchronous I/O, where an OVERLAPPED offset still
// makes each call one positioned read or write, safe from several threads.
// Unlike pread and pwrite they move the handle's own position; nothing mixes
// offset and in-order calls on one File.
Status File::writeAt(std::span<const uint8_t> bytes, int64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED o = at(offset + static_cast<int64_t>(done));
    DWORD n = 0;
    if (!::WriteFile(toHandle(fd_.get()), bytes.data() + done, piece(bytes.size() - done), &n, &o))
      return lastError("write " + utf8FromPath(path_));
    done += n;
  }
  return {};
}

Status File::readAt(std::span<uint8_t> buf, int64_t offset) const {
  size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED o = at(offset + static_cast<int64_t>(done));
    DWORD n = 0;
    if (!::ReadFile(toHandle(fd_.get()), buf.data() + done, piece(buf.size() - done), &n, &o)) {
      if (::GetLastError() != ERROR_HANDLE_EOF) return lastError("read " + utf8FromPath(path_));
      n = 0;
    }
    if (n == 0) return Error("read " + utf8FromPath(path_) + ": unexpected end of file");
    done += n;
  }
  return {};
}

}  // namespace lagwell::platform
