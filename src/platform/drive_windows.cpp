#include <openssl/rand.h>

#include <chrono>
#include <vector>

#include "base/duration.h"
#include "base/path.h"
#include "platform/drive.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/win32.h"

namespace lagwell::platform {

Result<DriveResult> testDrive(const std::filesystem::path& folder) {
  constexpr size_t kChunk = 4 << 20;
  constexpr int kChunks = 32;
  if (auto st = makeDirs(folder, std::filesystem::perms::owner_all); !st) {
    return Error::withCause("can't use that folder: " + st.error().message(), st.error());
  }
  DriveResult r;
  if (ULARGE_INTEGER free{}; ::GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr)) {
    r.freeGB = static_cast<double>(free.QuadPart) / (1ull << 30);
  }
  // Deleted by the system when closed, and so whatever happens from here,
  // a crash included.
  const auto scratch = folder / "drive-test.tmp";
  Fd f(fromHandle(::CreateFileW(scratch.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)));
  if (!f.valid()) {
    const Error e = lastError("open " + utf8FromPath(scratch));
    return Error::withCause("can't write to that folder: " + e.message(), e);
  }

  std::vector<unsigned char> buf(kChunk);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChunks; i++) {
    size_t done = 0;
    while (done < buf.size()) {
      DWORD n = 0;
      if (!::WriteFile(toHandle(f.get()), buf.data() + done, static_cast<DWORD>(buf.size() - done), &n, nullptr) ||
          n == 0) {
        const Error e = lastError("write " + utf8FromPath(scratch));
        return Error::withCause("writing failed (drive full?): " + e.message(), e);
      }
      done += n;
    }
  }
  if (!::FlushFileBuffers(toHandle(f.get()))) return lastError("sync " + utf8FromPath(scratch));
  const double secs = inSeconds(std::chrono::steady_clock::now() - start);
  r.writeMBps = secs > 0 ? 128.0 / secs : 0;
  return r;
}

}  // namespace lagwell::platform
