/*
 * Replaces the executable by way of two neighbours, ".new" and ".old". The download is copied to
 * ".new" and hashed there, the current file is renamed to ".old", and ".new" takes its name. A
 * failure on the way removes ".new", and once the executable has been moved it is renamed back as
 * well. The caller gets an undo that reverses the exchange, and it needs ".old" to be still there.
 */
#include "update/swap.h"

#include <cstdio>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "platform/file.h"
#include "update/download.h"

namespace lagwell::update {

namespace {

fs::path beside(const fs::path& exe, std::string_view what) {
  return pathFromUtf8(platform::withoutExtension(exe) + "." + std::string(what) +
                      std::string(platform::kExecutableSuffix));
}

}  // namespace

fs::path oldPath(const fs::path& exe) { return beside(exe, "old"); }
fs::path newPath(const fs::path& exe) { return beside(exe, "new"); }
fs::path failedPath(const fs::path& exe) { return beside(exe, "failed"); }

// An op that keeps failing holds the caller for at least 2.5 s: five tries, each followed by 500
// ms.
Status retry(const std::function<Status()>& op) {
  Status st;
  for (int i = 0; i < kRenameAttempts; i++) {
    if (st = op(); st) return st;
    std::this_thread::sleep_for(kRenameWait);
  }
  return st;
}

Status renameRetried(const fs::path& from, const fs::path& to) {
  return retry([&]() -> Status {
    if (auto st = platform::replaceFile(from, to); !st) {
      return Error::system(fmt::format("rename {} {}", utf8FromPath(from), utf8FromPath(to)), st.error().code());
    }
    return {};
  });
}

Result<Undo> swapExecutable(const fs::path& exe, const fs::path& downloaded, std::string_view sha256) {
  const fs::path next = newPath(exe), old = oldPath(exe);
  std::error_code ec;
  fs::remove(next, ec);
  Status st;
  // Copied and not renamed, because the download may lie on another file system; the renames that
  // follow stay within one folder.
  if (fs::copy_file(downloaded, next, fs::copy_options::overwrite_existing, ec); ec) {
    st = Error(ec.message(), ec);
  } else {
    st = platform::setFileMode(next, platform::FileMode::Executable);
  }
  if (!st) {
    fs::remove(next, ec);
    return Error::withCause(fmt::format("can't write next to Lagwell ({})", st.error().message()), st.error());
  }
  // What is on disk now is what runs next: a scanner may have changed it.
  auto hash = hashFile(next);
  // Hashed again on the copy, before the running executable is touched; a failed read counts as a
  // mismatch.
  if (!hash || *hash != lowerASCII(sha256)) {
    fs::remove(next, ec);
    return Error("the new file was changed or removed after writing it (antivirus?)");
  }
  fs::remove(old, ec);
  if (st = renameRetried(exe, old); !st) {
    fs::remove(next, ec);
    return Error::withCause(fmt::format("can't move the running Lagwell aside ({})", st.error().message()), st.error());
  }
  // Between the two renames no file has the executable's name, so a failure here must first bring
  // the old one back.
  if (st = renameRetried(next, exe); !st) {
    (void)renameRetried(old, exe);
    fs::remove(next, ec);
    return Error::withCause(fmt::format("can't put the new Lagwell in place ({})", st.error().message()), st.error());
  }
  // The paths are captured by value because the undo runs after this function has returned.
  return Undo([exe, old, next]() -> Status {
    std::error_code ec;
    // A new copy that still runs can't be deleted on Windows, but it can be
    // moved out of the way; the clean-up after the next start removes it.
    if (!fs::remove(exe, ec) && fs::exists(exe, ec)) {
      if (auto st = renameRetried(exe, next); !st) return st;
    }
    auto st = renameRetried(old, exe);
    // Clears the copy that was moved aside above; where it can't be deleted yet, the error is
    // ignored and the result is that of the rename.
    fs::remove(next, ec);
    return st;
  });
}

}  // namespace lagwell::update
