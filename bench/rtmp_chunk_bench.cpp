// Chunk stream throughput on in-memory data at the chunk sizes peers use,
// next to a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "rtmp/chunk.h"

namespace {

using namespace lagwell;
using namespace lagwell::rtmp;

// One pass over the set is 64 * 50000 = 3.2 MB of bodies. The throughput figures count these bytes
// only, not the chunk headers.
constexpr size_t kMessages = 64;
constexpr size_t kBodySize = 50000;  // a video frame of a 10 Mb/s stream at 25 fps

// Accepts every write in full and copies nothing, so the writer benchmark times the chunking
// alone.
class Sink final : public ByteWriter {
 public:
  IoResult write(std::span<const uint8_t> buf) override { return {buf.size(), std::nullopt}; }
};

class Wire final : public ByteReader {
 public:
  // Keeps a reference, so the vector must outlive the reader.
  explicit Wire(const std::vector<uint8_t>& data) : data_(data) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return {0, eofError()};
    // The last read may be short; end of file comes only on the read after it.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
};

class Collect final : public ByteWriter {
 public:
  IoResult write(std::span<const uint8_t> buf) override {
    data.insert(data.end(), buf.begin(), buf.end());
    return {buf.size(), std::nullopt};
  }
  std::vector<uint8_t> data;
};

std::vector<RawMessage> messages() {
  std::vector<RawMessage> out;
  for (size_t i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> body(kBodySize, static_cast<uint8_t>(i));
    // Timestamps step by 40 ms, one frame at 25 fps, and end at 63 * 40 = 2520 ms.
    out.push_back(RawMessage{6, std::chrono::milliseconds(i * 40), 9, 0x01000000, SharedBytes::from(body)});
  }
  return out;
}

void BM_ChunkWriter(benchmark::State& state) {
  auto chunkSize = static_cast<uint32_t>(state.range(0));
  auto msgs = messages();
  Sink sink;
  // One writer serves all iterations, so from the second one on timestamps fall back from 2520 ms
  // to 0.
  ChunkWriter w(sink);
  w.setChunkSize(chunkSize);
  for (auto _ : state) {
    for (const auto& m : msgs) {
      if (!w.write(m).ok()) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * kBodySize));
}

void BM_ChunkReader(benchmark::State& state) {
  auto chunkSize = static_cast<uint32_t>(state.range(0));
  Collect wire;
  {
    ChunkWriter w(wire);
    // Must equal the reader's size below, or the reader would look for chunk headers at the wrong
    // offsets.
    w.setChunkSize(chunkSize);
    for (const auto& m : messages()) (void)w.write(m);
  }
  for (auto _ : state) {
    // A new reader chain per iteration starts at byte 0 with no state from the last pass.
    Wire in(wire.data);
    CountingReader counter(in);
    ChunkReader r(counter, counter);
    (void)r.setChunkSize(chunkSize);
    for (size_t i = 0; i < kMessages; ++i) {
      auto m = r.read();
      if (!m) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * kBodySize));
}

// The floor: copying the same body bytes once.
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kMessages * kBodySize, 7), dst(kMessages * kBodySize);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// A 50000-byte body takes 391 chunks at 128, 13 at 4096 and one at 65536.
BENCHMARK(BM_ChunkWriter)->Arg(128)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ChunkReader)->Arg(128)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Memcpy);

}  // namespace
