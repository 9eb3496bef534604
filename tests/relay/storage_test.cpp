#include "relay/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "base/text.h"
#include "platform/pid.h"
#include "relay/buffer.h"
#include "support/child.h"
#include "support/support.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

const MonoTime t0 = MonoTime(std::chrono::seconds(1'700'000'000));

// A spool folder's mark as a run with that id writes it.
void markSpool(const fs::path& dir, const std::string& run = std::string(32, 'a')) {
  testing::writeFile(dir / kSpoolMark, std::string(kSpoolMarkPrefix) + run + "\n");
}

RawMedia frame(size_t n, uint8_t fill) {
  RawMedia m;
  m.type = 9;
  std::vector<uint8_t> body(n, fill);
  body[0] = 0x27;
  m.body = SharedBytes::from(body);
  return m;
}

struct Spill {
  TempDir dir;
  Storage st;
  bool delayed = true;
  std::unique_ptr<Buffer> b;
  std::unique_ptr<Cursor> c;

  Spill(int64_t cap, bool driveOnly) {
    st.configure(cap, driveOnly, dir.path());
    Buffer::Options o;
    o.st = &st;
    o.delayed = [this] { return delayed; };
    b = std::make_unique<Buffer>(o);
    c = b->newCursor("main", kTrackAll);
  }
  void push(size_t n, uint8_t fill) { b->push(frame(n, fill), t0, Kind::Frame); }
  std::vector<fs::path> spoolDirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir / kSpoolFolder, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }
  // Reads every packet back, checking its bytes.
  void readAll(const std::vector<uint8_t>& fills, size_t n) {
    for (uint8_t fill : fills) {
      auto p = c->head();
      ASSERT_TRUE(p.found);
      auto body = b->body(p);
      ASSERT_TRUE(body.ok()) << body.error().message();
      ASSERT_EQ(body->size(), n);
      EXPECT_EQ((*body)[n - 1], fill);
      c->advance();
    }
  }
};

TEST(Storage, NoDelayNothingReachesTheDrive) {
  Spill s(0, true);
  s.delayed = false;
  for (int i = 0; i < 10; ++i) s.push(1000, 1);
  EXPECT_TRUE(s.spoolDirs().empty());
  EXPECT_EQ(s.st.status().ramUsed, 10000);
  EXPECT_EQ(s.st.status().diskUsed, 0);
}

TEST(Storage, DriveOnlyEmptiesRAMAndCleansUp) {
  Spill s(768 << 20, true);
  std::vector<uint8_t> fills;
  for (uint8_t i = 1; i <= 50; ++i) {
    s.push(1000, i);
    fills.push_back(i);
  }
  ASSERT_TRUE(eventually([&] { return s.st.status().ramUsed == 0; })) << s.st.status().ramUsed;
  EXPECT_EQ(s.st.status().diskUsed, 50000);
  ASSERT_EQ(s.spoolDirs().size(), 1u);
  const auto folder = s.spoolDirs()[0];
  EXPECT_EQ(folder.filename().string().rfind(std::to_string(platform::currentProcessId()) + "-", 0), 0u);
  EXPECT_TRUE(fs::exists(folder / "000001.seg"));
  EXPECT_TRUE(fs::exists(folder / kSpoolMark)) << "marked as Lagwell's";
  s.st.configure(768 << 20, true, s.dir.path());
  EXPECT_TRUE(fs::exists(folder / "000001.seg")) << "a spool of this run stays";
  s.readAll(fills, 1000);
  EXPECT_EQ(s.st.status().diskUsed, 0) << "read and trimmed";
  EXPECT_TRUE(fs::exists(folder / "000001.seg")) << "the current segment stays";
  s.b->shutdown();
  EXPECT_FALSE(fs::exists(folder)) << "the spool folder goes with its buffer";
}

TEST(Storage, CapDecidesWhenPacketsSpill) {
  Spill s(2500, false);
  for (int i = 0; i < 5; ++i) s.push(1000, 1);
  // 1000 and 2000 fit under the cap; the third would pass it.
  ASSERT_TRUE(eventually([&] { return s.st.status().diskUsed == 3000; })) << s.st.status().diskUsed;
  EXPECT_EQ(s.st.status().ramUsed, 2000);
  EXPECT_EQ(s.st.toDrive(1, false), false);
}

TEST(Storage, SegmentsRotateAndDisappearWhenRead) {
  Spill s(0, true);
  const size_t big = 33 << 20;
  for (uint8_t i = 1; i <= 3; ++i) s.push(big, i);
  ASSERT_TRUE(eventually([&] { return s.st.status().ramUsed == 0; }, 30s));
  const auto folder = s.spoolDirs().at(0);
  for (const char* seg : {"000001.seg", "000002.seg", "000003.seg"}) EXPECT_TRUE(fs::exists(folder / seg)) << seg;
  s.readAll({1, 2}, big);
  EXPECT_FALSE(fs::exists(folder / "000001.seg"));
  EXPECT_FALSE(fs::exists(folder / "000002.seg"));
  EXPECT_TRUE(fs::exists(folder / "000003.seg"));
}

// A full drive: packets stay in RAM past the cap, the log and the status
// say so once, and the drive is tried again and used once it takes packets.
TEST(Storage, FailingDriveKeepsPacketsInRAMAndIsTriedAgain) {
  testing::LogCapture log;
  Spill s(0, true);
  s.st.retryEvery = 200ms;
  std::atomic<bool> full{true};
  s.st.writeFault = [&](size_t) -> Status {
    if (full) return Error("write: no space left on device");
    return {};
  };
  std::vector<uint8_t> fills;
  for (uint8_t i = 1; i <= 20; ++i) {
    s.push(500, i);
    fills.push_back(i);
  }
  ASSERT_TRUE(eventually([&] { return s.st.status().overflow; }));
  EXPECT_EQ(s.st.status().ramUsed, 20 * 500);
  EXPECT_EQ(toJson(s.st.status())["drive_error"], "write: no space left on device");
  // More packets while it stays full: still one line.
  for (uint8_t i = 21; i <= 30; ++i) {
    std::this_thread::sleep_for(50ms);
    s.push(500, i);
    fills.push_back(i);
  }
  ASSERT_TRUE(eventually([&] { return s.st.status().ramUsed == 30 * 500; }));
  int lines = 0;
  for (const auto& l : log.lines()) {
    lines += l ==
             "buffer drive: write: no space left on device. Keeping packets in RAM, past the RAM cap if need be, and "
             "trying the drive again every 0s.";
  }
  EXPECT_EQ(lines, 1);

  full = false;
  // The drive is tried again once the retry time has passed, which the
  // writer of a busy machine may reach late: packets are offered until one
  // lands there.
  uint8_t next = 31;
  for (int tries = 0; s.st.status().diskUsed == 0 && tries < 100; ++tries) {
    s.push(500, next);
    fills.push_back(next++);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(s.st.status().diskUsed, 0) << "the drive is used again";
  // Those held meanwhile stay in RAM until sent (a writer running late may
  // still take some of them to the drive).
  const int64_t ram = s.st.status().ramUsed, disk = s.st.status().diskUsed;
  EXPECT_GT(ram, 0);
  for (int i = 0; i < 10; ++i) {
    s.push(500, next);
    fills.push_back(next++);
  }
  ASSERT_TRUE(eventually([&] { return s.st.status().diskUsed >= disk + 10 * 500; })) << "new packets go to the drive";
  EXPECT_LE(s.st.status().ramUsed, ram) << "and not to RAM";
  EXPECT_FALSE(toJson(s.st.status()).contains("drive_error"));
  // How long the drive was out depends on the machine's load: the words matter.
  const auto said = log.lines();
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& l) {
    return l.starts_with("buffer drive: writing again after ") &&
           l.ends_with("s; packets held in RAM meanwhile leave it as they are sent");
  })) << "the drive's return is logged";
  s.readAll(fills, 500);
  EXPECT_EQ(s.st.status().ramUsed + s.st.status().diskUsed, 0);

  s.st.configure(0, true, s.dir.path());
  EXPECT_FALSE(s.st.status().overflow) << "a new configuration clears the flag";
}

// A full drive still takes a write of nothing, which shows nothing: the log
// says once that the drive fails and once that it writes again, when bytes
// reach it, and the status flag goes with the failure.
TEST(Storage, FullDriveIsReportedOnceEachWay) {
  testing::LogCapture log;
  Spill s(0, true);
  s.st.retryEvery = 20ms;
  std::atomic<bool> full{true};
  std::atomic<int> refused{0};
  s.st.writeFault = [&](size_t n) -> Status {
    if (full && n > 0) {
      ++refused;
      return Error("write: no space left on device");
    }
    return {};
  };
  const auto said = [&](std::string_view start) {
    int n = 0;
    for (const auto& l : log.lines()) n += l.starts_with(start);
    return n;
  };
  uint8_t next = 1;
  // Writes of nothing and of bytes, until the drive has been tried again
  // and again.
  ASSERT_TRUE(testing::eventually(
      [&] {
        s.b->push(RawMedia{.type = 9}, t0, Kind::Frame);
        s.push(500, next++);
        return refused >= 5;
      },
      20s));
  ASSERT_TRUE(s.st.status().overflow);
  EXPECT_EQ(said("buffer drive: write: no space left on device."), 1);
  EXPECT_EQ(said("buffer drive: writing again after "), 0) << "nothing reached the drive";

  full = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        s.push(500, next++);
        return s.st.status().diskUsed > 0;
      },
      20s));
  EXPECT_FALSE(s.st.status().overflow) << "the drive keeps up again";
  EXPECT_FALSE(toJson(s.st.status()).contains("drive_error"));
  EXPECT_EQ(said("buffer drive: writing again after "), 1);
  EXPECT_EQ(said("buffer drive: write: no space left on device."), 1);
}

TEST(Storage, FullQueueKeepsThePacketInRAM) {
  Spill s(0, true);
  std::latch release(1);
  std::atomic<bool> blocking{true};
  s.st.writeFault = [&](size_t) -> Status {
    if (blocking) release.wait();
    return {};
  };
  const int n = static_cast<int>(kSpoolQueue) + 10;
  for (int i = 0; i < n; ++i) s.push(10, static_cast<uint8_t>(i));
  EXPECT_TRUE(s.st.status().overflow);
  blocking = false;
  release.count_down();
  // Everything is still there, some of it on the drive and the rest in RAM.
  ASSERT_TRUE(eventually([&] {
    return s.st.status().diskUsed + s.st.status().ramUsed == n * 10 &&
           s.st.status().diskUsed >= static_cast<int64_t>(kSpoolQueue) * 10;
  }));
  int count = 0;
  for (;;) {
    auto p = s.c->head();
    if (!p.found) break;
    auto body = s.b->body(p);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)[9], static_cast<uint8_t>(count));
    ++count;
    s.c->advance();
  }
  EXPECT_EQ(count, n);
}

TEST(Storage, UnreadableBodyIsAnError) {
  Spill s(0, true);
  s.push(1000, 7);
  ASSERT_TRUE(eventually([&] { return s.st.status().ramUsed == 0; }));
  const auto seg = s.spoolDirs().at(0) / "000001.seg";
  fs::resize_file(seg, 10);
  auto p = s.c->head();
  auto body = s.b->body(p);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message().rfind("read buffer drive: ", 0), 0u) << body.error().message();
}

// The buffer folder may be any folder of the user's: only segment files of
// spools marked as Lagwell's, whose run has ended, go, and only spool folders
// that then are empty.
TEST(Storage, ConfigureDeletesOnlyWhatEarlierRunsMade) {
  TempDir dir;
  const fs::path spools = dir / kSpoolFolder;
  const std::string ours = std::to_string(platform::currentProcessId());
  const std::vector<fs::path> kept = {
      dir / "out-of-office.txt", dir / "out-takes" / "take1.mov", dir / "out-1-1" / "000001.seg", dir / "000001.seg",
      dir / "lagwell-spool.txt", spools / "notes.txt", spools / "4194305-2" / "000001.seg.bak",
      spools / "4194305-2" / "1.seg", spools / "4194305-2" / "0000001.seg", spools / "x-1" / "000001.seg",
      spools / "4194305-2-3" / "000001.seg",
      spools / "4194305-4" / "000001.seg" / "inside.txt",  // a folder by a segment's name
      // No mark: not Lagwell's, whatever its name says. 4194305 is past the
      // largest process id the kernel ever hands out.
      spools / "4194305-6" / "000001.seg", spools / (ours + "-9") / "000001.seg",
      spools / "4194305-7" / "000001.seg",  // a mark of other content
      spools / "4194305-8" / "000001.seg",  // a mark that is a folder
  };
  for (const auto& f : kept) testing::writeFile(f, "user's");
  markSpool(spools / "4194305-2");
  testing::writeFile(spools / "4194305-2" / "000001.seg", "x");
  markSpool(spools / "4194305-3");
  testing::writeFile(spools / "4194305-3" / "000002.seg", "x");
  // A crashed run's, whose process id is this run's now.
  markSpool(spools / (ours + "-1"), std::string(32, 'b'));
  testing::writeFile(spools / (ours + "-1") / "000001.seg", "x");
  testing::writeFile(spools / "4194305-7" / kSpoolMark, std::string(kSpoolMarkPrefix) + std::string(31, 'a') + "!\n");
  fs::create_directories(spools / "4194305-8" / kSpoolMark);
  testing::writeFile(dir / "elsewhere" / "000001.seg", "user's");
  markSpool(dir / "elsewhere");
  // Wine makes no links; the folder behind one is then only left alone.
  std::error_code noLink;
  fs::create_directory_symlink(dir / "elsewhere", spools / "4194305-5", noLink);
  testing::LogCapture log;
  Storage st;
  st.configure(100, true, dir.path());
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "000001.seg")) << "a link is not followed";
  EXPECT_FALSE(fs::exists(spools / "4194305-2" / "000001.seg"));
  EXPECT_TRUE(fs::exists(spools / "4194305-2" / kSpoolMark)) << "it holds more than segments: it stays marked";
  EXPECT_FALSE(fs::exists(spools / "4194305-3")) << "only segments: it goes";
  EXPECT_FALSE(fs::exists(spools / (ours + "-1"))) << "a process id tells nothing";
  EXPECT_TRUE(log.contains("buffer folder: removed 3 segment files an earlier run left in " + spools.string()));
  const auto status = toJson(st.status());
  EXPECT_EQ(status.dump(), R"({"ram_used":0,"ram_cap":100,"disk_used":0,"drive_only":true,"drive_too_slow":false})");

  // The folders left alone are named once, however often the folder is set.
  st.configure(200, true, dir.path());
  int said = 0;
  for (const auto& l : log.lines()) {
    if (!contains(l, "buffer folder: leaving alone what isn't marked as a Lagwell spool")) continue;
    ++said;
    EXPECT_TRUE(contains(l, " (no lagwell.run) in " + spools.string() + ": ")) << l;
    for (const std::string& name :
         std::vector<std::string>{"4194305-4", "4194305-6", "4194305-7", "4194305-8", ours + "-9"})
      EXPECT_TRUE(contains(l, name)) << name;
  }
  EXPECT_EQ(said, 1);
}

// A copy that runs beside this one (a test run) holds its spools' lock and
// keeps them, whatever its process id looks like; once it has ended they go.
TEST(Storage, ConfigureLeavesTheSpoolsOfARunningCopy) {
  TempDir dir;
  const fs::path theirs = dir / "buffer" / kSpoolFolder / "4194305-1";
  testing::writeFile(theirs / "000001.seg", "x");
  markSpool(theirs);
  testing::Child holder({LAGWELL_CHILD_TOOL, "lock", (theirs / kSpoolMark).string(), "sleep", "30"}, dir.path());
  ASSERT_TRUE(eventually([&] { return holder.out() == "locked\n" || !holder.running(); })) << holder.err();
  ASSERT_EQ(holder.out(), "locked\n") << holder.err();
  Storage st;
  st.configure(100, true, dir / "buffer");
  EXPECT_TRUE(fs::exists(theirs / "000001.seg")) << "its run still lives";
  holder.kill(9);
  ASSERT_TRUE(holder.wait(10s).has_value());
  st.configure(100, true, dir / "buffer");
  EXPECT_FALSE(fs::exists(theirs)) << "its run has ended";
}

}  // namespace
}  // namespace lagwell::relay
