#include "relay/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <regex>
#include <thread>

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

RawMedia frame(size_t n, uint8_t fill) {
  RawMedia m;
  m.Type = 9;
  std::vector<uint8_t> body(n, fill);
  body[0] = 0x27;
  m.Body = SharedBytes::from(body);
  return m;
}

struct Spill {
  TempDir dir;
  Storage st;
  bool delayed = true;
  std::unique_ptr<buffer> b;
  std::unique_ptr<cursor> c;

  Spill(int64_t cap, bool driveOnly) {
    st.Configure(cap, driveOnly, dir.path());
    buffer::Options o;
    o.st = &st;
    o.delayed = [this] { return delayed; };
    b = std::make_unique<buffer>(o);
    c = b->newCursor("main", kTrackAll);
  }
  void push(size_t n, uint8_t fill) { b->push(frame(n, fill), t0, kindFrame); }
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
  EXPECT_EQ(s.st.Status().RAMUsed, 10000);
  EXPECT_EQ(s.st.Status().DiskUsed, 0);
}

TEST(Storage, DriveOnlyEmptiesRAMAndCleansUp) {
  Spill s(768 << 20, true);
  std::vector<uint8_t> fills;
  for (uint8_t i = 1; i <= 50; ++i) {
    s.push(1000, i);
    fills.push_back(i);
  }
  ASSERT_TRUE(eventually([&] { return s.st.Status().RAMUsed == 0; })) << s.st.Status().RAMUsed;
  EXPECT_EQ(s.st.Status().DiskUsed, 50000);
  ASSERT_EQ(s.spoolDirs().size(), 1u);
  const auto folder = s.spoolDirs()[0];
  EXPECT_EQ(folder.filename().string().rfind(std::to_string(platform::currentProcessId()) + "-", 0), 0u);
  EXPECT_TRUE(fs::exists(folder / "000001.seg"));
  s.readAll(fills, 1000);
  EXPECT_EQ(s.st.Status().DiskUsed, 0) << "read and trimmed";
  EXPECT_TRUE(fs::exists(folder / "000001.seg")) << "the current segment stays";
  s.b->shutdown();
  EXPECT_FALSE(fs::exists(folder)) << "the spool folder goes with its buffer";
}

TEST(Storage, CapDecidesWhenPacketsSpill) {
  Spill s(2500, false);
  for (int i = 0; i < 5; ++i) s.push(1000, 1);
  // 1000 and 2000 fit under the cap; the third would pass it.
  ASSERT_TRUE(eventually([&] { return s.st.Status().DiskUsed == 3000; })) << s.st.Status().DiskUsed;
  EXPECT_EQ(s.st.Status().RAMUsed, 2000);
  EXPECT_EQ(s.st.toDrive(1, false), false);
}

TEST(Storage, SegmentsRotateAndDisappearWhenRead) {
  Spill s(0, true);
  const size_t big = 33 << 20;
  for (uint8_t i = 1; i <= 3; ++i) s.push(big, i);
  ASSERT_TRUE(eventually([&] { return s.st.Status().RAMUsed == 0; }, 30s));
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
  ASSERT_TRUE(eventually([&] { return s.st.Status().Overflow; }));
  EXPECT_EQ(s.st.Status().RAMUsed, 20 * 500);
  EXPECT_EQ(toJson(s.st.Status())["drive_error"], "write: no space left on device");
  // More packets while it stays full: still one line.
  for (uint8_t i = 21; i <= 30; ++i) {
    std::this_thread::sleep_for(50ms);
    s.push(500, i);
    fills.push_back(i);
  }
  ASSERT_TRUE(eventually([&] { return s.st.Status().RAMUsed == 30 * 500; }));
  int lines = 0;
  for (const auto& l : log.lines()) {
    lines += l ==
             "buffer drive: write: no space left on device. Keeping packets in RAM, past the RAM cap if need be, and "
             "trying the drive again every 0s.";
  }
  EXPECT_EQ(lines, 1);

  full = false;
  std::this_thread::sleep_for(250ms);
  for (uint8_t i = 31; i <= 40; ++i) {
    s.push(500, i);
    fills.push_back(i);
  }
  ASSERT_TRUE(eventually([&] { return s.st.Status().DiskUsed == 10 * 500; })) << "new packets go to the drive again";
  EXPECT_EQ(s.st.Status().RAMUsed, 30 * 500) << "those held meanwhile stay in RAM until sent";
  EXPECT_FALSE(toJson(s.st.Status()).contains("drive_error"));
  // How long the drive was full, in whole seconds: about one, more on a
  // busy machine (under Wine, with every test program at once).
  const std::regex again(
      "buffer drive: writing again after [0-9]s; packets held in RAM meanwhile leave it as they are sent");
  const auto logged = log.lines();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const auto& l) { return std::regex_match(l, again); }));
  s.readAll(fills, 500);
  EXPECT_EQ(s.st.Status().RAMUsed + s.st.Status().DiskUsed, 0);

  s.st.Configure(0, true, s.dir.path());
  EXPECT_FALSE(s.st.Status().Overflow) << "a new configuration clears the flag";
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
  EXPECT_TRUE(s.st.Status().Overflow);
  blocking = false;
  release.count_down();
  // Everything is still there, some of it on the drive and the rest in RAM.
  ASSERT_TRUE(eventually([&] {
    return s.st.Status().DiskUsed + s.st.Status().RAMUsed == n * 10 &&
           s.st.Status().DiskUsed >= static_cast<int64_t>(kSpoolQueue) * 10;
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
  ASSERT_TRUE(eventually([&] { return s.st.Status().RAMUsed == 0; }));
  const auto seg = s.spoolDirs().at(0) / "000001.seg";
  fs::resize_file(seg, 10);
  auto p = s.c->head();
  auto body = s.b->body(p);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message().rfind("read buffer drive: ", 0), 0u) << body.error().message();
}

// The buffer folder may be any folder of the user's: only segment files of
// spools whose run has ended go, and only spool folders that then are empty.
TEST(Storage, ConfigureDeletesOnlyWhatEarlierRunsMade) {
  TempDir dir;
  const fs::path spools = dir / kSpoolFolder;
  // Spools of a run that has ended: 4194305 is past the largest process id
  // the kernel ever hands out.
  const std::vector<fs::path> kept = {
      dir / "out-of-office.txt",
      dir / "out-takes" / "take1.mov",
      dir / "out-1-1" / "000001.seg",
      dir / "000001.seg",
      dir / "lagwell-spool.txt",
      spools / "notes.txt",
      spools / "4194305-2" / "000001.seg.bak",
      spools / "4194305-2" / "1.seg",
      spools / "4194305-2" / "0000001.seg",
      spools / "x-1" / "000001.seg",
      spools / "4194305-2-3" / "000001.seg",
      spools / (std::to_string(platform::currentProcessId()) + "-9") / "000001.seg",  // this run's own
      spools / "4194305-4" / "000001.seg" / "inside.txt",                             // a folder by a segment's name
  };
  for (const auto& f : kept) testing::writeFile(f, "user's");
  testing::writeFile(spools / "4194305-2" / "000001.seg", "x");
  testing::writeFile(spools / "4194305-3" / "000002.seg", "x");
  testing::writeFile(dir / "elsewhere" / "000001.seg", "user's");
  // Wine makes no links; the folder behind one is then only left alone.
  std::error_code noLink;
  fs::create_directory_symlink(dir / "elsewhere", spools / "4194305-5", noLink);
  testing::LogCapture log;
  Storage st;
  st.Configure(100, true, dir.path());
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "000001.seg")) << "a link is not followed";
  EXPECT_FALSE(fs::exists(spools / "4194305-2" / "000001.seg"));
  EXPECT_TRUE(fs::exists(spools / "4194305-2")) << "it holds more than segments";
  EXPECT_FALSE(fs::exists(spools / "4194305-3")) << "only segments: it goes";
  EXPECT_TRUE(log.contains("buffer folder: removed 2 segment files an earlier run left in " + spools.string()));
  const auto status = toJson(st.Status());
  EXPECT_EQ(status.dump(), R"({"ram_used":0,"ram_cap":100,"disk_used":0,"drive_only":true,"drive_too_slow":false})");
}

// A copy that runs beside this one (a test run) keeps its spool.
TEST(Storage, ConfigureLeavesTheSpoolsOfARunningCopy) {
  TempDir dir;
  testing::Child sleeper({LAGWELL_CHILD_TOOL, "sleep", "30"}, dir.path());
  const fs::path theirs = dir / "buffer" / kSpoolFolder / (std::to_string(sleeper.pid()) + "-1") / "000001.seg";
  testing::writeFile(theirs, "x");
  Storage st;
  st.Configure(100, true, dir / "buffer");
  EXPECT_TRUE(fs::exists(theirs));
}

}  // namespace
}  // namespace lagwell::relay
