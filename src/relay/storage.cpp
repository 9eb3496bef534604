#include "relay/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "platform/folders.h"
#include "platform/pid.h"

namespace lagwell::relay {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<pid>-<n>": the process that made a spool folder, or none for any other name.
std::optional<int64_t> spoolRun(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || !allDigits(name.substr(0, dash)) || !allDigits(name.substr(dash + 1))) {
    return std::nullopt;
  }
  int64_t pid = 0;
  const auto r = std::from_chars(name.data(), name.data() + dash, pid);
  if (r.ec != std::errc()) return std::nullopt;
  return pid;
}

// "000001.seg" and on.
bool isSegmentName(std::string_view name) {
  return name.size() == 10 && name.substr(6) == ".seg" && allDigits(name.substr(0, 6));
}

// Deletes the segment files of a spool folder, and the folder when nothing
// else is in it. Returns how many files went.
int removeSpool(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileErr;
    if (!isSegmentName(it->path().filename().string()) || !it->is_regular_file(fileErr) || it->is_symlink(fileErr))
      continue;
    if (fs::remove(it->path(), fileErr)) ++removed;
  }
  fs::remove(dir, ec);  // only an empty folder goes
  return removed;
}

}  // namespace

json::Json toJson(const StorageStatus& s) {
  json::Json j{{"ram_used", s.RAMUsed},
               {"ram_cap", s.RAMCap},
               {"disk_used", s.DiskUsed},
               {"drive_only", s.DriveOnly},
               {"drive_too_slow", s.Overflow}};
  if (!s.DriveError.empty()) j["drive_error"] = s.DriveError;
  return j;
}

void Storage::Configure(int64_t ramCap, bool driveOnly, const fs::path& folder) {
  {
    MutexLock lock(mu_);
    ramCap_ = ramCap;
    driveOnly_ = driveOnly;
    folder_ = folder;
  }
  overflow = false;
  // Spool folders left behind by a run that did not end cleanly. A copy that
  // still runs (a test run beside the real one) keeps its own.
  const fs::path spools = folder / kSpoolFolder;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(spools, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = spoolRun(it->path().filename().string());
    std::error_code dirErr;
    if (!pid || it->is_symlink(dirErr) || !it->is_directory(dirErr)) continue;
    if (*pid == platform::currentProcessId() || platform::processRunning(*pid)) continue;
    removed += removeSpool(it->path());
  }
  if (removed > 0) logf("buffer folder: removed {} segment files an earlier run left in {}", removed, spools.string());
}

StorageStatus Storage::Status() const {
  StorageStatus s;
  {
    MutexLock lock(mu_);
    s.RAMCap = ramCap_;
    s.DriveOnly = driveOnly_;
  }
  {
    MutexLock lock(mu_);
    s.DriveError = driveError_;
  }
  s.RAMUsed = ramUsed.load();
  s.DiskUsed = diskUsed.load();
  s.Overflow = overflow.load();
  return s;
}

bool Storage::toDrive(int64_t n, bool delayed) const {
  if (!delayed) return false;
  MutexLock lock(mu_);
  if (driveOnly_) return true;
  return ramCap_ < ramUsed.load() + n;
}

fs::path Storage::dir() {
  MutexLock lock(mu_);
  return folder_ / kSpoolFolder / fmt::format("{}-{}", platform::currentProcessId(), ++nextID_);
}

void Storage::noteDriveError(std::string error) {
  MutexLock lock(mu_);
  driveError_ = std::move(error);
}

std::shared_ptr<spool> spool::newSpool(Storage& st) {
  std::shared_ptr<spool> sp(new spool(st, st.dir()));
  sp->writer_ = std::thread([raw = sp.get()] { raw->writer(); });
  return sp;
}

spool::~spool() { close(); }

bool spool::offer(std::shared_ptr<onDisk> rec) {
  {
    MutexLock lock(jobsMu_);
    if (jobsClosed_ || jobs_.size() >= kSpoolQueue) return false;
    jobs_.push_back(std::move(rec));
  }
  jobsCv_.notifyOne();
  return true;
}

void spool::writer() {
  for (;;) {
    std::shared_ptr<onDisk> rec;
    {
      MutexLock lock(jobsMu_);
      while (!jobsClosed_ && jobs_.empty()) jobsCv_.wait(lock);
      if (jobs_.empty()) return;  // closed and drained
      rec = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto body = rec->b->takeBody(*rec);
    if (!body) continue;
    auto where = write(*body);
    if (!where) {
      st_.overflow = true;
      continue;  // the packet stays in RAM
    }
    rec->b->stored(*rec, std::move(where->first), where->second);
  }
}

Result<std::pair<std::shared_ptr<segment>, int64_t>> spool::write(const SharedBytes& body) {
  MutexLock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (err_ && now < retryAt_) return *err_;
  const Duration retry = st_.retryEvery.load();
  auto fail = [&](Error e) -> Error {
    mu_.assertHeld();  // called within
    if (!err_) {
      logf(
          "buffer drive: {}. Keeping packets in RAM, past the RAM cap if need be, and trying the drive again every {}.",
          e.message(), formatSeconds(retry));
      failedAt_ = now;
    }
    st_.noteDriveError(e.message());
    err_ = e;
    retryAt_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry);
    return e;
  };
  const auto n = static_cast<int64_t>(body.size());
  if (!cur_ || cur_->size + n > kSegmentMax) {
    std::error_code ec;
    const bool had = fs::exists(dir_.parent_path(), ec);
    if (auto st = platform::makeDirs(dir_, fs::perms::owner_all); !st) return fail(st.error());
    if (!had) st_.madeSpoolFolder = true;
    const fs::path path = dir_ / fmt::format("{:06d}.seg", n_ + 1);
    auto f = platform::File::create(path, platform::FileMode::Private);
    if (!f) return fail(f.error());
    ++n_;
    auto seg = std::make_shared<segment>();
    seg->f = std::move(*f);
    seg->path = path;
    auto prev = std::exchange(cur_, seg);
    if (prev && prev->live == 0) drop(prev);
  }
  if (st_.writeFault) {
    if (auto st = st_.writeFault(body.size()); !st) return fail(st.error());
  }
  const int64_t off = cur_->size;
  if (auto st = cur_->f.writeAt(body.span(), off); !st) return fail(st.error());
  if (err_) {
    logf("buffer drive: writing again after {}; packets held in RAM meanwhile leave it as they are sent",
         formatSeconds(now - failedAt_));
    st_.noteDriveError("");
    err_.reset();
  }
  cur_->size += n;
  ++cur_->live;
  return std::pair{cur_, off};
}

void spool::drop(const std::shared_ptr<segment>& seg) {
  if (seg->dropped) return;
  seg->dropped = true;
  std::error_code ec;
  fs::remove(seg->path, ec);
  // The descriptor closes with the last holder; a reader in the middle of a
  // read still has the (now unlinked) file.
}

void spool::release(const std::shared_ptr<segment>& seg) {
  MutexLock lock(mu_);
  if (--seg->live == 0 && seg != cur_) drop(seg);
}

Result<SharedBytes> spool::read(std::shared_ptr<segment> seg, int64_t off, int64_t n) {
  auto data = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
  if (auto st = seg->f.readAt(std::span(data.get(), static_cast<size_t>(n)), off); !st) return st.error();
  return SharedBytes(std::move(data), static_cast<size_t>(n));
}

void spool::close() {
  {
    MutexLock lock(jobsMu_);
    if (closed_) return;
    closed_ = true;
    jobsClosed_ = true;
  }
  jobsCv_.notifyAll();
  if (writer_.joinable()) writer_.join();
  bool failing = false;
  {
    MutexLock lock(mu_);
    if (cur_) drop(cur_);
    cur_.reset();
    failing = err_.has_value();
  }
  if (failing) st_.noteDriveError("");
  // Every segment was dropped by now; whatever else is in the folder stays.
  removeSpool(dir_);
  if (st_.madeSpoolFolder) {
    std::error_code ec;
    fs::remove(dir_.parent_path(), ec);  // only when no other spool is in it
  }
}

}  // namespace lagwell::relay
