#include "relay/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/pid.h"

namespace lagwell::relay {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<pid>-<n>", the name a spool folder gets.
bool isSpoolName(std::string_view name) {
  const size_t dash = name.find('-');
  return dash != std::string_view::npos && allDigits(name.substr(0, dash)) && allDigits(name.substr(dash + 1));
}

// "000001.seg" and on.
bool isSegmentName(std::string_view name) {
  return name.size() == 10 && name.substr(6) == ".seg" && allDigits(name.substr(0, 6));
}

constexpr size_t kRunIdLength = 32;

// This run's id, in the mark of every spool folder it makes.
const std::string& runId() {
  static const std::string id = [] {
    std::random_device random;
    std::string out;
    while (out.size() < kRunIdLength) out += fmt::format("{:08x}", random());
    return out;
  }();
  return id;
}

std::string markText(std::string_view run) { return fmt::format("{}{}\n", kSpoolMarkPrefix, run); }

// The run id in a folder's mark; none when the folder doesn't carry the mark
// of a Lagwell spool (no mark file, a link, other content).
std::optional<std::string> markOf(const fs::path& dir) {
  const fs::path mark = dir / kSpoolMark;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(mark, ec)) || ec) return std::nullopt;
  const auto size = fs::file_size(mark, ec);
  if (ec || size != markText(runId()).size()) return std::nullopt;
  auto text = platform::readFile(mark);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.starts_with(kSpoolMarkPrefix) || !t.ends_with('\n')) return std::nullopt;
  t = t.substr(kSpoolMarkPrefix.size(), t.size() - kSpoolMarkPrefix.size() - 1);
  const bool hex = t.size() == kRunIdLength && std::all_of(t.begin(), t.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return std::nullopt;
  return std::string(t);
}

// Deletes the segment files of a spool folder, then, when nothing else is
// in it, its mark and the folder; with anything else there the mark stays.
// The mark's lock goes first: Windows removes a file that is still open only
// once it is closed. Returns how many segments went.
int removeSpool(const fs::path& dir, std::unique_ptr<platform::FileLock> mark) {
  int removed = 0;
  bool others = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8FromPath(it->path().filename());
    if (name == kSpoolMark) continue;
    std::error_code fileErr;
    if (!isSegmentName(name) || !it->is_regular_file(fileErr) || it->is_symlink(fileErr)) {
      others = true;
      continue;
    }
    if (fs::remove(it->path(), fileErr)) {
      ++removed;
    } else {
      others = true;
    }
  }
  mark.reset();
  if (ec || others) return removed;
  fs::remove(dir / kSpoolMark, ec);
  fs::remove(dir, ec);  // only an empty folder goes
  return removed;
}

}  // namespace

json::Json toJson(const StorageStatus& s) {
  json::Json j{{"ram_used", s.ramUsed},
               {"ram_cap", s.ramCap},
               {"disk_used", s.diskUsed},
               {"drive_only", s.driveOnly},
               {"drive_too_slow", s.overflow}};
  if (!s.driveError.empty()) j["drive_error"] = s.driveError;
  return j;
}

void Storage::configure(int64_t ramCap, bool driveOnly, const fs::path& folder) {
  {
    MutexLock lock(mu_);
    ramCap_ = ramCap;
    driveOnly_ = driveOnly;
    folder_ = folder;
  }
  overflow = false;
  // Spool folders left behind by a run that did not end cleanly. Only what
  // carries Lagwell's mark is touched, and a run that still lives (a test
  // run beside the real one) holds its mark's lock: its spools stay. Process
  // ids come round again, so they tell nothing.
  const fs::path spools = folder / kSpoolFolder;
  int removed = 0;
  std::vector<fs::path> unmarked;
  std::error_code ec;
  for (fs::directory_iterator it(spools, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dirErr;
    if (!isSpoolName(utf8FromPath(it->path().filename())) || it->is_symlink(dirErr) || !it->is_directory(dirErr))
      continue;
    const auto run = markOf(it->path());
    if (!run) {
      unmarked.push_back(it->path());
      continue;
    }
    if (*run == runId()) continue;  // this run's own
    auto lock = platform::FileLock::tryLock(it->path() / kSpoolMark);
    if (!lock || *lock == nullptr) continue;  // held: its run lives
    removed += removeSpool(it->path(), std::move(*lock));
  }
  if (removed > 0) {
    logf("buffer folder: removed {} segment files an earlier run left in {}", removed, utf8FromPath(spools));
  }
  sayUnmarked(spools, unmarked);
}

void Storage::sayUnmarked(const fs::path& spools, const std::vector<fs::path>& unmarked) {
  std::vector<std::string> names;
  {
    MutexLock lock(mu_);
    for (const auto& dir : unmarked) {
      if (unmarkedSaid_.insert(dir).second) names.push_back(escapeForLog(utf8FromPath(dir.filename())));
    }
  }
  if (names.empty()) return;
  std::sort(names.begin(), names.end());
  constexpr size_t kNamed = 5;
  std::string list;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) list += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kNamed) list += fmt::format(" and {} more", names.size() - kNamed);
  logf("buffer folder: leaving alone what isn't marked as a Lagwell spool (no {}) in {}: {}", kSpoolMark,
       utf8FromPath(spools), list);
}

StorageStatus Storage::status() const {
  StorageStatus s;
  {
    MutexLock lock(mu_);
    s.ramCap = ramCap_;
    s.driveOnly = driveOnly_;
  }
  {
    MutexLock lock(mu_);
    s.driveError = driveError_;
  }
  s.ramUsed = ramUsed.load();
  s.diskUsed = diskUsed.load();
  s.overflow = overflow.load();
  return s;
}

bool Storage::toDrive(int64_t n, bool delayed) const {
  // An empty body has nothing to put there.
  if (!delayed || n <= 0) return false;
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

std::shared_ptr<Spool> Spool::newSpool(Storage& st) {
  std::shared_ptr<Spool> sp(new Spool(st));
  sp->writer_ = std::thread([raw = sp.get()] { raw->writer(); });
  return sp;
}

Spool::~Spool() { close(); }

bool Spool::offer(std::shared_ptr<OnDisk> rec) {
  {
    MutexLock lock(jobsMu_);
    if (jobsClosed_ || jobs_.size() >= kSpoolQueue) return false;
    jobs_.push_back(std::move(rec));
  }
  jobsCv_.notifyOne();
  return true;
}

void Spool::writer() {
  for (;;) {
    std::shared_ptr<OnDisk> rec;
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

Result<std::pair<std::shared_ptr<Segment>, int64_t>> Spool::write(const SharedBytes& body) {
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
    if (dir_.empty()) {
      if (auto st = claim(); !st) return fail(st.error());
    }
    const fs::path path = dir_ / fmt::format("{:06d}.seg", n_ + 1);
    auto f = platform::File::create(path, platform::FileMode::Private);
    if (!f) {
      // A folder that went (the user emptied the buffer folder) is made
      // anew at the next try.
      std::error_code ec;
      if (!fs::is_directory(dir_, ec)) {
        mark_.reset();
        dir_.clear();
      }
      return fail(f.error());
    }
    ++n_;
    auto seg = std::make_shared<Segment>();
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
  // Only bytes that reached the drive show that it works again.
  if (err_ && n > 0) {
    logf("buffer drive: writing again after {}; packets held in RAM meanwhile leave it as they are sent",
         formatSeconds(now - failedAt_));
    st_.noteDriveError("");
    st_.overflow = false;
    err_.reset();
  }
  cur_->size += n;
  ++cur_->live;
  return std::pair{cur_, off};
}

Status Spool::claim() {
  // A folder of the name may be there already: another program's, or a
  // crashed run's whose process id came round again. A spool never takes
  // one over; it makes a new one and marks it before any segment.
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    const fs::path dir = st_.dir();
    std::error_code ec;
    const bool had = fs::exists(dir.parent_path(), ec);
    if (auto st = platform::makeDirs(dir.parent_path(), fs::perms::owner_all); !st) return st;
    if (!had) st_.madeSpoolFolder = true;
    if (!fs::create_directory(dir, ec)) {
      if (ec) return Error::system("create " + utf8FromPath(dir), ec);
      continue;
    }
    fs::permissions(dir, fs::perms::owner_all, ec);
    auto mark = platform::FileLock::create(dir / kSpoolMark, markText(runId()));
    if (!mark) {
      fs::remove(dir / kSpoolMark, ec);
      fs::remove(dir, ec);
      return mark.error();
    }
    dir_ = dir;
    mark_ = std::move(*mark);
    return {};
  }
  return Error("create a spool folder: every name tried was taken");
}

void Spool::drop(const std::shared_ptr<Segment>& seg) {
  if (seg->dropped) return;
  seg->dropped = true;
  std::error_code ec;
  fs::remove(seg->path, ec);
  // The descriptor closes with the last holder; a reader in the middle of a
  // read still has the (now unlinked) file.
}

void Spool::release(const std::shared_ptr<Segment>& seg) {
  MutexLock lock(mu_);
  if (--seg->live == 0 && seg != cur_) drop(seg);
}

Result<SharedBytes> Spool::read(std::shared_ptr<Segment> seg, int64_t off, int64_t n) {
  auto data = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
  if (auto st = seg->f.readAt(std::span(data.get(), static_cast<size_t>(n)), off); !st) return st.error();
  return SharedBytes(std::move(data), static_cast<size_t>(n));
}

void Spool::close() {
  {
    MutexLock lock(jobsMu_);
    if (closed_) return;
    closed_ = true;
    jobsClosed_ = true;
  }
  jobsCv_.notifyAll();
  if (writer_.joinable()) writer_.join();
  bool failing = false;
  fs::path dir;
  std::unique_ptr<platform::FileLock> mark;
  {
    MutexLock lock(mu_);
    if (cur_) drop(cur_);
    cur_.reset();
    failing = err_.has_value();
    dir = std::exchange(dir_, {});
    mark = std::move(mark_);
  }
  if (failing) st_.noteDriveError("");
  if (dir.empty()) return;  // it never wrote
  // Every segment was dropped by now; whatever else is in the folder stays.
  removeSpool(dir, std::move(mark));
  if (st_.madeSpoolFolder) {
    std::error_code ec;
    fs::remove(dir.parent_path(), ec);  // only when no other spool is in it
  }
}

}  // namespace lagwell::relay
