// How fast a folder's drive takes writes and how much room is left there,
// so a user can judge a buffer folder before a stream depends on it.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace lagwell::platform {

struct DriveResult {
  double writeMBps = 0;  // MiB written per second, the flush included
  double freeGB = 0;     // GiB free for this user
};

// Writes 128 MiB of random bytes to a scratch file in folder (created when
// missing), flushes it to the drive and removes it again.
Result<DriveResult> testDrive(const std::filesystem::path& folder);

// GiB free for this user on folder's drive; none when the system can't say.
std::optional<double> freeGiB(const std::filesystem::path& folder);

}  // namespace lagwell::platform
