// Paths and UTF-8 text. Text inside the program is UTF-8; a path made from a
// std::string would be read in the system's code page on Windows, so text
// becomes a path, and a path text (for a log, JSON or a command line), only
// here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lagwell {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string utf8FromPath(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The last part of a path given as text: a program's name for a message.
inline std::string fileNameOf(std::string_view path) { return utf8FromPath(pathFromUtf8(path).filename()); }

}  // namespace lagwell
