#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/duration.h"
#include "platform/drive.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace lagwell::platform {

Result<DriveResult> testDrive(const std::filesystem::path& folder) {
  constexpr size_t kChunk = 4 << 20;
  constexpr int kChunks = 32;
  if (auto st = makeDirs(folder, std::filesystem::perms::owner_all); !st) {
    return Error::withCause("can't use that folder: " + st.error().message(), st.error());
  }
  DriveResult r;
  if (struct statvfs vfs{}; ::statvfs(folder.c_str(), &vfs) == 0) {
    r.freeGB = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / (1ull << 30);
  }
  const auto scratch = folder / "drive-test.tmp";
  Fd f(::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!f.valid()) {
    const Error e = Error::errnoError("open " + scratch.string());
    return Error::withCause("can't write to that folder: " + e.message(), e);
  }
  // Whatever happens from here, the scratch file goes.
  struct Remove {
    const std::filesystem::path& p;
    Fd& f;
    ~Remove() {
      f.reset();
      ::unlink(p.c_str());
    }
  } remove{scratch, f};

  std::vector<unsigned char> buf(kChunk);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChunks; i++) {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(f.get(), buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const Error e = n < 0 ? Error::errnoError("write " + scratch.string())
                              : Error(std::make_error_code(std::errc::no_space_on_device).message());
        return Error::withCause("writing failed (drive full?): " + e.message(), e);
      }
      done += static_cast<size_t>(n);
    }
  }
  if (::fsync(f.get()) != 0) return Error::errnoError("sync " + scratch.string());
  const double secs = inSeconds(std::chrono::steady_clock::now() - start);
  r.writeMBps = secs > 0 ? 128.0 / secs : 0;
  return r;
}

}  // namespace lagwell::platform
