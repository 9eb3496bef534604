#include "rtmp/chunk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "rtmp/memory_io.h"

namespace lagwell::rtmp {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::MemoryReader;
using testing::MemoryWriter;

RawMessage message(uint8_t cs, std::chrono::milliseconds ts, uint8_t type, uint32_t msid, size_t len,
                   uint8_t fill = 0xAB) {
  return RawMessage{cs, ts, type, msid, SharedBytes::from(std::vector<uint8_t>(len, fill))};
}

// Reads back whole messages from bytes a writer produced.
struct ReadBack {
  explicit ReadBack(std::vector<uint8_t> bytes) : mem(std::move(bytes)), counter(mem), reader(counter, counter) {}
  MemoryReader mem;
  CountingReader counter;
  ChunkReader reader;
};

// The chunk types of each chunk a writer produced, walking the headers.
std::vector<int> chunkTypes(const std::vector<uint8_t>& wire, uint32_t chunkSize) {
  std::vector<int> types;
  std::map<int, uint32_t> left;  // body bytes still due per chunk stream
  std::map<int, uint32_t> len;
  std::map<int, bool> ext;
  size_t pos = 0;
  while (pos < wire.size()) {
    int type = wire[pos] >> 6;
    int cs = wire[pos] & 0x3f;
    types.push_back(type);
    ++pos;
    const size_t headerLen[] = {11, 7, 3, 0};
    bool extended = false;
    if (type < 3) {
      uint32_t ts = uint32_t{wire[pos]} << 16 | uint32_t{wire[pos + 1]} << 8 | wire[pos + 2];
      extended = ts == 0xFFFFFF;
      if (type < 2) len[cs] = uint32_t{wire[pos + 3]} << 16 | uint32_t{wire[pos + 4]} << 8 | wire[pos + 5];
      ext[cs] = extended;
    } else {
      extended = ext[cs];
    }
    pos += headerLen[type] + (extended ? 4 : 0);
    if (left[cs] == 0) left[cs] = len[cs];
    uint32_t n = std::min(chunkSize, left[cs]);
    pos += n;
    left[cs] -= n;
  }
  return types;
}

TEST(ChunkWriter, ChoosesHeaderTypes) {
  struct Case {
    const char* name;
    std::vector<RawMessage> messages;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"a 300-byte message goes out as 128 + 128 + 44", {message(4, 0ms, 9, 1, 300)}, {0, 3, 3}},
      {"same type and length, even spacing: 0, 2, 3",
       {message(4, 0ms, 9, 1, 10), message(4, 40ms, 9, 1, 10), message(4, 80ms, 9, 1, 10)},
       {0, 2, 3}},
      {"another length gives type 1", {message(4, 0ms, 9, 1, 10), message(4, 40ms, 9, 1, 11)}, {0, 1}},
      {"another type gives type 1", {message(4, 0ms, 9, 1, 10), message(4, 40ms, 8, 1, 10)}, {0, 1}},
      {"a lower timestamp gives type 0", {message(4, 100ms, 9, 1, 10), message(4, 50ms, 9, 1, 10)}, {0, 0}},
      {"another message stream gives type 0", {message(4, 0ms, 9, 1, 10), message(4, 40ms, 9, 2, 10)}, {0, 0}},
      {"chunk streams keep their own state", {message(4, 0ms, 9, 1, 10), message(5, 40ms, 9, 1, 10)}, {0, 0}},
  };
  for (const auto& c : cases) {
    MemoryWriter out;
    ChunkWriter w(out);
    for (const auto& m : c.messages) ASSERT_TRUE(w.write(m).ok()) << c.name;
    EXPECT_EQ(chunkTypes(out.data, 128), c.want) << c.name;

    ReadBack back(out.data);
    for (const auto& m : c.messages) {
      auto got = back.reader.read();
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->timestamp, m.timestamp) << c.name;
      EXPECT_EQ(got->type, m.type) << c.name;
      EXPECT_EQ(got->messageStreamId, m.messageStreamId) << c.name;
      EXPECT_EQ(got->chunkStreamId, m.chunkStreamId) << c.name;
      EXPECT_EQ(got->body, m.body) << c.name;
    }
  }
}

TEST(ChunkWriter, ExactBytesOfAThreeChunkMessage) {
  MemoryWriter out;
  ChunkWriter w(out);
  ASSERT_TRUE(w.write(message(6, 1000ms, 9, 0x01000000, 300)).ok());
  ASSERT_EQ(out.data.size(), 12 + 128 + 1 + 128 + 1 + 44);
  // Message stream 1 as 0x01000000 is the wire bytes 01 00 00 00.
  EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.begin() + 12),
            bytesOf({0x06, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x2C, 0x09, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(out.data[12 + 128], 0xC6);
  EXPECT_EQ(out.data[12 + 128 + 1 + 128], 0xC6);
}

TEST(ChunkWriter, ExtendedTimestampWithZeroFilledType3) {
  MemoryWriter out;
  ChunkWriter w(out);
  ASSERT_TRUE(w.write(message(4, std::chrono::milliseconds(0xFFFFFF), 9, 0, 200)).ok());
  const auto wire = bytesOf({0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 0, 0, 0, 0, 0x00, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(out.data.size(), wire.size() + 128 + 5 + 72);
  EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.begin() + 16), wire);
  EXPECT_EQ(std::vector<uint8_t>(out.data.begin() + 16 + 128, out.data.begin() + 16 + 128 + 5),
            bytesOf({0xC4, 0, 0, 0, 0}));

  ReadBack back(out.data);
  auto got = back.reader.read();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->timestamp, std::chrono::milliseconds(0xFFFFFF));
  EXPECT_EQ(got->body.size(), 200u);
}

// Counts the calls that reach the socket.
class CallCounter final : public ByteWriter {
 public:
  IoResult write(std::span<const uint8_t> buf) override {
    ++calls;
    return mem.write(buf);
  }
  IoResult writev(std::span<const std::span<const uint8_t>> parts) override {
    ++calls;
    size_t n = 0;
    for (auto p : parts) n += mem.write(p).n;
    return {n, std::nullopt};
  }
  int calls = 0;
  MemoryWriter mem;
};

TEST(ChunkWriter, QueuedMessagesGoOutTogetherInOneCall) {
  const std::vector<RawMessage> msgs = {message(4, 0ms, 8, 1, 10), message(6, 0ms, 9, 1, 70000),
                                        message(4, 21ms, 8, 1, 10), message(6, 33ms, 9, 1, 300)};
  MemoryWriter plain;
  ChunkWriter one(plain);
  one.setChunkSize(4096);
  for (const auto& m : msgs) ASSERT_TRUE(one.write(m).ok());

  CallCounter counted;
  ChunkWriter queued(counted);
  queued.setChunkSize(4096);
  for (const auto& m : msgs) ASSERT_TRUE(queued.queue(m).ok());
  EXPECT_EQ(counted.calls, 0);
  ASSERT_TRUE(queued.flush().ok());
  EXPECT_EQ(counted.calls, 1);
  EXPECT_EQ(counted.mem.data, plain.data);
  // A write sends what was queued before it, in order, in the same call.
  ASSERT_TRUE(queued.queue(message(4, 42ms, 8, 1, 10)).ok());
  ASSERT_TRUE(queued.write(message(6, 66ms, 9, 1, 10)).ok());
  EXPECT_EQ(counted.calls, 2);
  ReadBack back(counted.mem.data);
  ASSERT_TRUE(back.reader.setChunkSize(4096).ok());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(back.reader.read().ok()) << i;
}

TEST(ChunkWriter, NewChunkSizeAppliesToTheNextMessage) {
  MemoryWriter out;
  ChunkWriter w(out);
  w.setChunkSize(4096);
  ASSERT_TRUE(w.write(message(4, 0ms, 9, 1, 5000)).ok());
  EXPECT_EQ(chunkTypes(out.data, 4096), (std::vector<int>{0, 3}));
}

// A stream that hands out a few bytes per read, as a socket does when a
// message comes in parts, and checks what each read was told to expect
// against where the peer could stop and wait: the next stop past the read.
class Trickle final : public ByteReader {
 public:
  Trickle(std::vector<uint8_t> data, std::vector<size_t> stops) : data_(std::move(data)), stops_(std::move(stops)) {}
  IoResult read(std::span<uint8_t> buf) override { return readv(buf, {}); }
  IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) override {
    if (pos_ >= data_.size()) return {0, eofError()};
    const size_t stop = *std::upper_bound(stops_.begin(), stops_.end(), pos_);
    over = over || expected_ > stop - pos_;
    exact = exact || (expected_ > 1 && expected_ == stop - pos_);
    expected_ = 0;
    size_t n = std::min({step_++ % 7 + 1, first.size() + spare.size(), data_.size() - pos_});
    const size_t head = std::min(n, first.size());
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), head, first.begin());
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_ + head), n - head, spare.begin());
    pos_ += n;
    return {n, std::nullopt};
  }
  void expect(size_t bytes) override { expected_ = bytes; }
  bool over = false;   // a read waited for more than could come
  bool exact = false;  // some read was told all that was coming

 private:
  std::vector<uint8_t> data_;
  std::vector<size_t> stops_;
  size_t pos_ = 0, step_ = 0, expected_ = 0;
};

TEST(ChunkReader, ReadsWaitForNoMoreThanThePeerOwes) {
  // A control message, AAC audio, a video frame over many chunks, and a tiny
  // frame; the peer may stop after any of them.
  const std::vector<RawMessage> msgs = {message(2, 0ms, 5, 0, 4), message(4, 0ms, 8, 1, 391),
                                        message(6, 0ms, 9, 1, 16000), message(6, 17ms, 9, 1, 20)};
  struct Case {
    uint32_t chunkSize;
    bool whole;
  };
  for (const Case& c : {Case{128, false}, Case{128, true}, Case{4096, false}, Case{4096, true}}) {
    SCOPED_TRACE(fmt::format("chunk size {}, whole messages {}", c.chunkSize, c.whole));
    MemoryWriter out;
    ChunkWriter w(out);
    w.setChunkSize(c.chunkSize);
    std::vector<size_t> stops;
    for (const RawMessage& m : msgs) {
      ASSERT_TRUE(w.write(m).ok());
      stops.push_back(out.data.size());
    }
    Trickle in(out.data, stops);
    CountingReader counter(in);
    ChunkReader r(counter, counter);
    ASSERT_TRUE(r.setChunkSize(c.chunkSize).ok());
    r.awaitWholeMessages(c.whole);
    for (const RawMessage& want : msgs) {
      auto got = r.read();
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->body, want.body);
    }
    EXPECT_FALSE(in.over);
    EXPECT_TRUE(in.exact);
  }
}

TEST(ChunkReader, InterleavedChunkStreams) {
  // Two messages of 200 bytes on chunk streams 4 and 6, their chunks alternating.
  std::vector<uint8_t> wire;
  auto add = [&](std::vector<uint8_t> header, size_t n, uint8_t fill) {
    wire.insert(wire.end(), header.begin(), header.end());
    wire.insert(wire.end(), n, fill);
  };
  add(bytesOf({0x04, 0, 0, 10, 0, 0, 200, 9, 1, 0, 0, 0}), 128, 0x11);
  add(bytesOf({0x06, 0, 0, 20, 0, 0, 200, 8, 1, 0, 0, 0}), 128, 0x22);
  add(bytesOf({0xC4}), 72, 0x11);
  add(bytesOf({0xC6}), 72, 0x22);
  ReadBack back(wire);
  auto a = back.reader.read();
  auto b = back.reader.read();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->chunkStreamId, 4);
  EXPECT_EQ(a->body, SharedBytes::from(std::vector<uint8_t>(200, 0x11)));
  EXPECT_EQ(b->chunkStreamId, 6);
  EXPECT_EQ(b->timestamp, 20ms);
  EXPECT_EQ(b->body, SharedBytes::from(std::vector<uint8_t>(200, 0x22)));
}

TEST(ChunkReader, TimestampDeltasAccumulate) {
  std::vector<uint8_t> wire = bytesOf({0x04, 0,    0, 100, 0,    0, 1, 9, 0,    0,   0, 0, 0xAA,  // type 0 at 100
                                       0x84, 0,    0, 40,  0xBB,                                  // type 2, +40
                                       0xC4, 0xCC,                                                // type 3, +40 again
                                       0x44, 0,    0, 5,   0,    0, 2, 8, 0xDD, 0xEE});           // type 1, +5
  ReadBack back(wire);
  const std::chrono::milliseconds want[] = {100ms, 140ms, 180ms, 185ms};
  for (auto ts : want) {
    auto m = back.reader.read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->timestamp, ts);
  }
}

TEST(ChunkReader, RefusesMalformedChunks) {
  std::vector<uint8_t> halfMessage = bytesOf({0x04, 0, 0, 0, 0, 1, 0, 9, 0, 0, 0, 0});
  halfMessage.insert(halfMessage.end(), 128, 0);
  struct Case {
    std::vector<uint8_t> wire;
    std::string want;
  };
  std::vector<Case> cases = {
      {bytesOf({0x84, 0, 0, 1}), "received type 2 chunk without previous chunk"},
      {bytesOf({0x44, 0, 0, 1, 0, 0, 1, 9}), "received type 1 chunk without previous chunk"},
      {bytesOf({0xC4}), "received type 3 chunk without previous chunk"},
      {bytesOf({0x00}), "extended chunk stream IDs are not supported (yet)"},
      {bytesOf({0x01}), "extended chunk stream IDs are not supported (yet)"},
      {bytesOf({0x04, 0, 0, 0, 0xA0, 0x00, 0x01, 9, 0, 0, 0, 0}), "body size (10485761) exceeds maximum (10485760)"},
      {bytesOf({0x04, 0, 0, 0, 0, 0}), "unexpected EOF"},
  };
  auto withTail = [&](std::initializer_list<int> tail) {
    std::vector<uint8_t> w = halfMessage;
    auto t = bytesOf(tail);
    w.insert(w.end(), t.begin(), t.end());
    return w;
  };
  cases.push_back(
      {withTail({0x04, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0}), "received type 0 chunk but expected type 3 chunk"});
  cases.push_back({withTail({0x44, 0, 0, 0, 0, 0, 1, 9}), "received type 1 chunk but expected type 3 chunk"});
  cases.push_back({withTail({0x84, 0, 0, 0}), "received type 2 chunk but expected type 3 chunk"});
  for (const auto& c : cases) {
    ReadBack back(c.wire);
    auto got = back.reader.read();
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ChunkReader, AnotherChunkStreamMayComeBetweenChunks) {
  std::vector<uint8_t> wire = bytesOf({0x04, 0, 0, 0, 0, 0, 129, 9, 0, 0, 0, 0});
  wire.insert(wire.end(), 128, 1);
  auto other = bytesOf({0x05, 0, 0, 0, 0, 0, 1, 8, 0, 0, 0, 0, 7, 0xC4, 2});
  wire.insert(wire.end(), other.begin(), other.end());
  ReadBack back(wire);
  auto first = back.reader.read();
  auto second = back.reader.read();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->chunkStreamId, 5);
  EXPECT_EQ(second->chunkStreamId, 4);
  EXPECT_EQ(second->body.size(), 129u);
}

TEST(ChunkReader, LargestBodyIsAccepted) {
  MemoryWriter out;
  ChunkWriter w(out);
  w.setChunkSize(kMaxChunkSize);
  ASSERT_TRUE(w.write(message(4, 0ms, 9, 0, kMaxBodySize)).ok());
  ReadBack back(out.data);
  ASSERT_TRUE(back.reader.setChunkSize(kMaxChunkSize).ok());
  auto got = back.reader.read();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body.size(), kMaxBodySize);
}

TEST(ChunkReader, UnfinishedMessagesAreCapped) {
  // The first chunk of a message on each of many chunk streams, none ever
  // finished: past the cap the connection is refused.
  std::vector<uint8_t> wire;
  constexpr uint32_t kLen = 4 << 20;
  for (int cs = 4; cs < 10; ++cs) {
    auto h = bytesOf({cs, 0, 0, 0, (kLen >> 16) & 0xFF, (kLen >> 8) & 0xFF, kLen & 0xFF, 9, 0, 0, 0, 0});
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), 128, 0);
  }
  ReadBack back(wire);
  auto got = back.reader.read();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            fmt::format("unfinished messages would hold {} bytes, over the limit of {}", 4 * kLen, kMaxAssembling));
}

TEST(ChunkReader, ChunkSizeLimit) {
  MemoryReader mem({});
  CountingReader counter(mem);
  ChunkReader r(counter, counter);
  EXPECT_TRUE(r.setChunkSize(10485760).ok());
  auto st = r.setChunkSize(10485761);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "chunk size (10485761) exceeds maximum (10485760)");
}

TEST(ChunkReader, AcknowledgesEachWindow) {
  // 1537 handshake bytes were read before the chunk stream starts.
  MemoryWriter out;
  out.data.assign(1537, 0);
  ChunkWriter w(out);
  w.setChunkSize(1000);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(w.write(message(4, std::chrono::milliseconds(i), 9, 0, 100000)).ok());

  MemoryReader mem(out.data);
  CountingReader counter(mem);
  std::vector<uint8_t> skip(1537);
  ASSERT_TRUE(readFull(counter, skip).ok());
  ChunkReader r(counter, counter);
  ASSERT_TRUE(r.setChunkSize(1000).ok());
  r.setAckWindowSize(2500000);
  std::vector<uint32_t> acks;
  std::vector<uint64_t> readAtAck;
  r.onAckNeeded = [&](uint32_t n) {
    acks.push_back(n);
    readAtAck.push_back(counter.count());
    return okStatus();
  };
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(r.read().ok());
  ASSERT_EQ(acks.size(), 2u);
  // Buffered reading moves up to kReadBuffer bytes at a time, so the first
  // ack comes at the first chunk after the count passed the window.
  EXPECT_GT(acks[0], 2500000u);
  EXPECT_LE(acks[0], 2500000u + kReadBuffer + 1012);
  EXPECT_GT(acks[1], 5000000u);
  EXPECT_LE(acks[1], 5000000u + kReadBuffer + 1012);
  EXPECT_EQ(r.lastAckCount, 5000000u);
}

TEST(ChunkReader, BodyIsAssembledOnceAndShared) {
  MemoryWriter out;
  ChunkWriter w(out);
  ASSERT_TRUE(w.write(message(4, 0ms, 9, 0, 1000, 0x5A)).ok());
  ReadBack back(out.data);
  auto got = back.reader.read();
  ASSERT_TRUE(got.ok());
  SharedBytes copy = got->body;
  EXPECT_TRUE(copy.sharesWithForTest(got->body));
}

}  // namespace
}  // namespace lagwell::rtmp
