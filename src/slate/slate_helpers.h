// Small helpers the slate_*.cpp files share; nothing outside them includes this.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "slate/slate.h"

namespace lagwell::relay::slate_helpers {

// A probe property, empty when ffprobe didn't report it.
inline std::string prop(const Props& p, const std::string& key) {
  const auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// The whole text as a number, or 0.
inline int toInt(const std::string& s) {
  try {
    size_t used = 0;
    const int v = std::stoi(s, &used);
    return used == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

// Scratch files are best-effort to remove.
inline void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace lagwell::relay::slate_helpers
