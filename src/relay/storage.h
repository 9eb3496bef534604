// The process's buffer storage: counts the body bytes every buffer holds in
// RAM and on the drive, decides when a delayed packet moves to the drive, and
// gives each spilling buffer a spool: its own folder of 64 MiB segment files
// with one writer task, so the ingest never waits for the drive.
//
// The buffer folder is the user's choice and may hold anything: spools live
// in a folder of their own inside it ("lagwell-spool/<pid>-<n>/000001.seg"),
// and only files and folders of exactly those names are ever deleted. Each
// spool folder is marked as Lagwell's before any segment goes in (a file
// holding the run's random id, which the run keeps locked while it lives):
// a folder without that mark is never touched, and one whose lock is held
// belongs to a run that still lives, whatever its process id says.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "base/mutex.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace lagwell::relay {

namespace fs = std::filesystem;

struct StorageStatus {
  int64_t ramUsed = 0;
  int64_t ramCap = 0;
  int64_t diskUsed = 0;
  bool driveOnly = false;
  bool overflow = false;
  // Why the drive takes no packets right now; empty while it does. Meanwhile
  // packets stay in RAM past the cap.
  std::string driveError;
};
json::Json toJson(const StorageStatus& s);

inline constexpr int64_t kSegmentMax = 64LL * 1024 * 1024;
inline constexpr size_t kSpoolQueue = 4096;
// The folder inside the buffer folder that holds the spools.
inline constexpr const char* kSpoolFolder = "lagwell-spool";
// The mark in a spool folder: "lagwell spool run " and 32 hex digits, the
// id of the run that made it, which holds the file's lock while it runs.
inline constexpr const char* kSpoolMark = "lagwell.run";
inline constexpr std::string_view kSpoolMarkPrefix = "lagwell spool run ";

class Storage {
 public:
  // Sets the options, clears the overflow flag and deletes the spools that
  // earlier runs left in the folder: marked as Lagwell's, and their lock
  // free (those of a copy still running stay).
  void configure(int64_t ramCap, bool driveOnly, const fs::path& folder);
  StorageStatus status() const;
  // Whether a packet of n body bytes goes to the drive.
  bool toDrive(int64_t n, bool delayed) const;
  // A new spool folder path: folder/lagwell-spool/<pid>-<n>.
  fs::path dir();
  // A spool's drive failed (error) or works again (empty).
  void noteDriveError(std::string error);
  // The folder that holds the spools was made by this process, which may
  // then remove it once it is empty.
  std::atomic<bool> madeSpoolFolder{false};

  std::atomic<int64_t> ramUsed{0};
  std::atomic<int64_t> diskUsed{0};
  std::atomic<bool> overflow{false};

  // Test hook in the spool's file layer: a non-ok answer fails that write as
  // a full or broken drive would.
  std::function<lagwell::Status(size_t n)> writeFault;
  // After a failure, how long a spool keeps packets in RAM before it tries
  // the drive again (tests shorten it).
  std::atomic<Duration> retryEvery{std::chrono::seconds(5)};

 private:
  // Logs, once for each, the spool-named folders left alone for want of a mark.
  void sayUnmarked(const fs::path& spools, const std::vector<fs::path>& unmarked);

  mutable Mutex mu_;
  int64_t ramCap_ GUARDED_BY(mu_) = 0;
  bool driveOnly_ GUARDED_BY(mu_) = false;
  fs::path folder_ GUARDED_BY(mu_);
  std::string driveError_ GUARDED_BY(mu_);
  // Spool-named folders without a mark that the log has named already.
  std::set<fs::path> unmarkedSaid_ GUARDED_BY(mu_);
  std::atomic<int64_t> nextID_{0};
};

// One segment file of a spool. Its fields are guarded by the spool's lock;
// the file stays open while any holder (a record, a reader) keeps it.
struct Segment {
  platform::File f;
  fs::path path;
  int64_t size = 0;
  int64_t live = 0;
  bool dropped = false;
};

class Spool;

// Where a spool record's packet lives; the buffer implements it so that the
// writer can look at and update the record under the buffer's lock.
class SpoolOwner {
 public:
  virtual ~SpoolOwner() = default;
  struct OnDisk;
  // Under the owner's lock: the body to write, or nothing when the record is gone.
  virtual std::optional<SharedBytes> takeBody(OnDisk& rec) = 0;
  // Under the owner's lock: records where the body went and drops it from RAM.
  virtual void stored(OnDisk& rec, std::shared_ptr<Segment> seg, int64_t off) = 0;
};

// The spool record of one packet; fields guarded by the owning buffer's lock.
struct SpoolOwner::OnDisk {
  SpoolOwner* b = nullptr;
  int64_t abs = 0;  // the packet's absolute number in its buffer
  std::shared_ptr<Segment> seg;
  int64_t off = 0;
  int64_t n = 0;
  bool written = false;
  bool gone = false;
};
using OnDisk = SpoolOwner::OnDisk;

class Spool {
 public:
  // A spool with a new (not yet created) folder; its writer task starts now.
  static std::shared_ptr<Spool> newSpool(Storage& st);
  ~Spool();

  // Queues a record without waiting; false when the queue is full.
  bool offer(std::shared_ptr<OnDisk> rec);
  // n bytes at the record's offset of its segment (outside every buffer lock).
  static Result<SharedBytes> read(std::shared_ptr<Segment> seg, int64_t off, int64_t n);
  // A written packet left its buffer.
  void release(const std::shared_ptr<Segment>& seg);
  // Ends the writer, closes the files and deletes the folder.
  void close();

 private:
  explicit Spool(Storage& st) : st_(st) {}
  void writer();
  Result<std::pair<std::shared_ptr<Segment>, int64_t>> write(const SharedBytes& body);
  // Makes the spool's folder, a new one, and marks it before any segment.
  Status claim() REQUIRES(mu_);
  void drop(const std::shared_ptr<Segment>& seg) REQUIRES(mu_);

  Storage& st_;

  Mutex jobsMu_;
  CondVar jobsCv_;
  std::deque<std::shared_ptr<OnDisk>> jobs_ GUARDED_BY(jobsMu_);
  bool jobsClosed_ GUARDED_BY(jobsMu_) = false;

  Mutex mu_;                                                  // also guards every segment's fields
  fs::path dir_ GUARDED_BY(mu_);                              // empty until claimed
  std::unique_ptr<platform::FileLock> mark_ GUARDED_BY(mu_);  // held while the folder is ours
  std::shared_ptr<Segment> cur_ GUARDED_BY(mu_);
  int n_ GUARDED_BY(mu_) = 0;
  // The failure that keeps packets in RAM until retryAt_.
  std::optional<Error> err_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point retryAt_ GUARDED_BY(mu_){};
  std::chrono::steady_clock::time_point failedAt_ GUARDED_BY(mu_){};

  std::thread writer_;
  bool closed_ = false;
};

}  // namespace lagwell::relay
