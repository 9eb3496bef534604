// The control token opens every control path; the view token, derived from
// it, opens only the pages meant for OBS browser sources.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::app {

// Reads the token file (trimmed; 16 characters or more count), or makes a new
// token of 24 lower-case hex characters and writes it (file 0600, folder 0700).
Result<std::string> loadOrMakeToken(const std::filesystem::path& programDir);

// First 12 bytes of SHA-256("view:" + token) as lower-case hex.
std::string viewToken(std::string_view token);

// Compares without letting the time taken tell where a difference lies.
bool tokenMatches(std::string_view given, std::string_view wanted);

}  // namespace lagwell::app
