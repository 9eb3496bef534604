// Whole files: read in one go, written in one go with the rights they get.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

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

// The path without its extension: the text from the last "." after the last
// "/" or "\" is dropped.
std::string withoutExtension(const fs::path& path);

}  // namespace lagwell::platform
