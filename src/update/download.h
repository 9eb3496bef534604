// The download of a release: written to a ".part" file while its bytes are
// counted and hashed, and kept only when size and digest match the manifest.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "update/manifest.h"

namespace lagwell::update {

namespace fs = std::filesystem;

// Downloads r.url into folder as "Lagwell-<version>.part"; progress counts
// the bytes received and may be read from other threads while it runs.
Result<fs::path> download(const fs::path& folder, std::atomic<int64_t>& progress, const Release& r);

// Lower-case hexadecimal SHA-256 of a file.
Result<std::string> hashFile(const fs::path& path);

}  // namespace lagwell::update
