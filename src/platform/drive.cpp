/*
 * Measures a folder by really writing to it: testDrive makes the folder, asks freeGiB for the room
 * left, then times 32 writes of one random 4 MiB block and the flush behind them. A failed step
 * returns early with its cause, and the scratch file is removed on those paths too.
 */
#include "platform/drive.h"

#include <openssl/rand.h>

#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/duration.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace lagwell::platform {

Result<DriveResult> testDrive(const std::filesystem::path& folder) {
  constexpr size_t kChunk = 4 << 20;
  constexpr int kChunks = 32;
  if (auto st = makeDirs(folder, std::filesystem::perms::owner_all); !st) {
    return Error::withCause("can't use that folder: " + st.error().message(), st.error());
  }
  DriveResult r;
  // Read before the scratch file takes its 128 MiB; an unknown amount becomes 0 and the test goes
  // on.
  r.freeGB = freeGiB(folder).value_or(0);
  const auto scratch = folder / "drive-test.tmp";
  auto f = File::create(scratch, FileMode::Private);
  if (!f) return Error::withCause("can't write to that folder: " + f.error().message(), f.error());
  // Whatever happens from here, the scratch file goes.
  struct Remove {
    const std::filesystem::path& p;
    File& f;
    // Runs before f is destroyed, as locals go in reverse order, so the reference still holds.
    ~Remove() {
      (void)f.close();
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } remove{scratch, *f};

  std::vector<unsigned char> buf(kChunk);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChunks; i++) {
    if (auto st = f->write(bytes); !st) {
      return Error::withCause("writing failed (drive full?): " + st.error().message(), st.error());
    }
  }
  if (auto st = f->sync(); !st) return st.error();
  const double secs = inSeconds(std::chrono::steady_clock::now() - start);
  // 32 chunks of 4 MiB make the 128, so 2 seconds give 64.
  r.writeMBps = secs > 0 ? 128.0 / secs : 0;
  return r;
}

}  // namespace lagwell::platform
