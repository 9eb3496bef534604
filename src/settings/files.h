// File helpers for the settings file and its backups.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::settings {

namespace fs = std::filesystem;

// The whole file; a missing one gives an error that is(no_such_file_or_directory).
Result<std::string> readWhole(const fs::path& path);

// Creates or truncates path with the mode and writes bytes to it.
Status writeWhole(const fs::path& path, std::string_view bytes, mode_t mode);

// The path without its extension: the text from the last "." after the last
// "/" or "\" is dropped.
std::string withoutExtension(const fs::path& path);

// Local time as backup names carry it: "2026-12-15-035358".
std::string backupStamp(std::chrono::system_clock::time_point t);

// Local time in RFC 3339 form, whole seconds: "2026-12-15T03:53:58+01:00".
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace lagwell::settings
