// Whole files: read in one go, written in one go with the rights they get.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace lagwell::platform {

namespace fs = std::filesystem;

// Who may read a file the program writes.
enum class FileMode {
  Private,     // this user only: settings, token, keys, anything that may hold a secret
  Shared,      // readable by others: caches other programs may open
  Executable,  // readable and runnable by others: the media tools
};

// Whether a write waits until the bytes are on the disk: needed before a
// rename makes a file visible under its real name.
enum class Flush { No, ToDisk };

// The whole file; a missing one gives an error that is(no_such_file_or_directory).
Result<std::string> readFile(const fs::path& path);

// Creates or truncates path and writes bytes to it. The mode is given to an
// older file too, so one that was readable by others no longer is.
Status writeFile(const fs::path& path, std::string_view bytes, FileMode mode, Flush flush = Flush::No);
Status writeFile(const fs::path& path, std::span<const uint8_t> bytes, FileMode mode, Flush flush = Flush::No);

// Puts from in to's place in one step: to, if it existed, is replaced whole,
// never seen half written.
Status replaceFile(const fs::path& from, const fs::path& to);

// Gives an existing file the rights of mode.
Status setFileMode(const fs::path& path, FileMode mode);

// Whether path is a program this user may run.
bool isExecutable(const fs::path& path);

// What names of programs end with here ("" or ".exe").
extern const std::string_view kExecutableSuffix;
// What separates the folders of PATH here (':' or ';').
extern const char kPathListSeparator;

// A file's permission bits (0600); none on a system without them (Windows).
Result<std::optional<unsigned>> fileModeBits(const fs::path& path);

// Makes a new empty file in dir named prefix, a few random characters and
// suffix, that no other caller got; for this user only.
Result<fs::path> createTempFile(const fs::path& dir, std::string_view prefix, std::string_view suffix);
// The same for a new empty folder.
Result<fs::path> createTempDir(const fs::path& dir, std::string_view prefix);

// An open file, read or written in order or at given offsets. Reads and
// writes at offsets may come from several threads at once. Errors name the
// path ("write PATH: ...").
class File {
 public:
  File() = default;
  // Creates or truncates path, for reading and writing.
  static Result<File> create(const fs::path& path, FileMode mode);
  // Opens an existing file for reading.
  static Result<File> open(const fs::path& path);

  // Writes all of bytes where the last write ended.
  Status write(std::string_view bytes);
  // Reads what comes next into buf: 0 at the end of the file.
  Result<size_t> read(std::span<char> buf);
  // Writes all of bytes at offset.
  Status writeAt(std::span<const uint8_t> bytes, int64_t offset);
  // Reads buf.size() bytes at offset; a file that ends before is an error.
  Status readAt(std::span<uint8_t> buf, int64_t offset) const;
  // Waits until what was written is on the drive.
  Status sync();
  // Closes now, so that a failing close (a write the file system could not
  // finish) is seen.
  Status close();

 private:
  File(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  fs::path path_;
};

// The path as UTF-8 text without its extension: the text from the last "."
// after the last "/" or "\" is dropped.
std::string withoutExtension(const fs::path& path);

}  // namespace lagwell::platform
