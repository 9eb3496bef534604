// Buffer throughput with 1, 4 and 16 cursors, the bookkeeping each buffered
// packet costs beyond its body, and spool writes next to plain sequential
// writes into the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "relay/buffer.h"

namespace lagwell::relay {
namespace {

// A 1080p60 stream at 6 Mbit/s: about 12.5 KB per video frame.
constexpr size_t kFrameBytes = 12500;

RawMedia frame(size_t n) {
  RawMedia m;
  m.type = 9;
  std::vector<uint8_t> body(n, 0);
  body[0] = 0x27;
  m.body = SharedBytes::from(body);
  return m;
}

void BM_PushAndRead(benchmark::State& state) {
  const int cursors = static_cast<int>(state.range(0));
  const RawMedia m = frame(kFrameBytes);
  Buffer b(Buffer::Options{});
  std::vector<std::unique_ptr<Cursor>> cs;
  for (int i = 0; i < cursors; ++i) cs.push_back(b.newCursor("c", kTrackAll));
  const MonoTime t = MonoClock::now();
  for (auto _ : state) {
    b.push(m, t, Kind::Frame);
    for (auto& c : cs) {
      auto p = c->head();
      benchmark::DoNotOptimize(p.p.msg.body.data());
      c->advance();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kFrameBytes * 8) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushAndRead)->Arg(1)->Arg(4)->Arg(16);

void BM_BookkeepingPerPacket(benchmark::State& state) {
  constexpr int kPackets = 100000;
  constexpr size_t kBody = 16;
  double perPacket = 0;
  for (auto _ : state) {
    Buffer b(Buffer::Options{});
    auto c = b.newCursor("c", kTrackAll);  // holds every packet
    std::vector<RawMedia> msgs;
    msgs.reserve(kPackets);
    for (int i = 0; i < kPackets; ++i) msgs.push_back(frame(kBody));
    const size_t msgsBytes = msgs.capacity() * sizeof(RawMedia);
    auto used = [] {
      const auto mi = mallinfo2();
      return mi.uordblks + mi.hblkhd;  // small chunks and mmapped ones
    };
    const size_t before = used();
    const MonoTime t = MonoClock::now();
    for (auto& m : msgs) b.push(std::move(m), t, Kind::Frame);
    msgs.clear();
    msgs.shrink_to_fit();
    const size_t after = used();
    // The bodies were allocated before and the records' vector is gone:
    // what remains added is the buffer's bookkeeping.
    perPacket = static_cast<double>(after + msgsBytes - before) / kPackets;
  }
  state.counters["bytes/packet"] = perPacket;
  state.counters["sizeof(packet)"] = sizeof(Packet);
}
BENCHMARK(BM_BookkeepingPerPacket)->Iterations(1);

std::filesystem::path benchDir() {
  auto dir = std::filesystem::temp_directory_path() / ("lagwell-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

constexpr int kSpoolPackets = 16000;  // 200 MB of 12.5 KB frames

void BM_SpoolWrite(benchmark::State& state) {
  const auto dir = benchDir();
  const RawMedia m = frame(kFrameBytes);
  for (auto _ : state) {
    Storage st;
    st.configure(0, true, dir);
    Buffer::Options o;
    o.st = &st;
    o.delayed = [] { return true; };
    Buffer b(o);
    auto c = b.newCursor("c", kTrackAll);
    const MonoTime t = MonoClock::now();
    for (int i = 0; i < kSpoolPackets; ++i) {
      b.push(m, t, Kind::Frame);
      // Pace the pusher to the writer so the queue never overflows.
      while (st.ramUsed.load() > 2000 * static_cast<int64_t>(kFrameBytes)) std::this_thread::yield();
    }
    while (st.ramUsed.load() > 0 && !st.overflow.load()) std::this_thread::yield();
    ::sync();
    c.reset();
    b.shutdown();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSpoolPackets * kFrameBytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpoolWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSequentialWrite(benchmark::State& state) {
  const auto dir = benchDir();
  std::vector<uint8_t> body(kFrameBytes, 0);
  for (auto _ : state) {
    const auto path = dir / "plain.seg";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int i = 0; i < kSpoolPackets; ++i) benchmark::DoNotOptimize(::write(fd, body.data(), body.size()));
    ::close(fd);
    ::sync();
    std::filesystem::remove(path);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSpoolPackets * kFrameBytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// A dump with a 600 s delay held on the drive: 1080p60 video with a key frame
// every 2 s and AAC audio, four delayed cursors at the delay point. What the
// press costs (counting what it cut) and what each sender's pass over the
// stretch costs, both under the buffer's lock.
void BM_DumpWith600sHeld(benchmark::State& state) {
  const auto dir = benchDir();
  Storage st;
  st.configure(0, true, dir);
  Buffer::Options o;
  o.st = &st;
  o.delayed = [] { return true; };
  Buffer b(o);
  auto hold = b.newCursor("hold", kTrackAll);  // keeps everything held
  std::vector<std::unique_ptr<Cursor>> cs;
  for (int i = 0; i < 4; ++i) cs.push_back(b.newCursor("c", kTrackAll));
  const MonoTime t0 = MonoClock::now();
  RawMedia audio;
  audio.type = 8;
  audio.body = SharedBytes::from(std::vector<uint8_t>(300, 0xAF));
  const RawMedia inter = frame(64);
  RawMedia key = frame(64);
  std::vector<uint8_t> kb(64, 0);
  kb[0] = 0x17;
  key.body = SharedBytes::from(kb);
  int64_t packets = 0;
  for (int ms = 0; ms < 600'000; ms += 1) {
    const MonoTime at = t0 + std::chrono::milliseconds(ms);
    if (ms % 2000 == 0) {
      b.push(key, at, Kind::Key);
    } else if (ms % 17 == 0) {
      b.push(inter, at, Kind::Frame);
    } else if (ms % 23 == 0) {
      b.push(audio, at, Kind::Frame);
    } else {
      continue;
    }
    ++packets;
    while (st.ramUsed.load() > (64 << 20)) std::this_thread::yield();
  }
  const MonoTime now = t0 + std::chrono::seconds(600);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.countSince(now - std::chrono::seconds(10)));
    for (auto& c : cs) benchmark::DoNotOptimize(c->skipPast(now - std::chrono::milliseconds(19'001)));
    state.PauseTiming();
    cs.clear();  // back to the oldest packet for the next round
    for (int i = 0; i < 4; ++i) cs.push_back(b.newCursor("c", kTrackAll));
    state.ResumeTiming();
  }
  state.counters["held_packets"] = static_cast<double>(packets);
  cs.clear();
  hold.reset();
  b.shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DumpWith600sHeld)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lagwell::relay
