#include "rtmp/conn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rtmp/bufio.h"
#include "rtmp/loopback.h"
#include "rtmp/memory_io.h"
#include "rtmp/rc4.h"

namespace lagwell::rtmp {
namespace {

using namespace std::chrono_literals;

// Reads land straight in the caller's span and what follows in the buffer;
// every size, across writes of other sizes, must come out as sent.
TEST(BufReader, ReadsOfEverySizeComeOutInOrderOverASocket) {
  auto [ends, other] = testing::loopbackPair();
  TcpConn& a = *ends;
  TcpConn& b = *other;
  std::vector<uint8_t> sent(600000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::thread writer([&] {
    size_t off = 0;
    for (size_t i = 0; off < sent.size(); ++i) {
      const size_t n = std::min(sent.size() - off, std::vector<size_t>{1, 8, 65536, 3, 22064, 70000, 200}[i % 7]);
      ASSERT_TRUE(a.write(std::span(sent.data() + off, n)).ok());
      off += n;
    }
  });
  BufReader in(b, 65536);
  std::vector<uint8_t> got;
  const size_t reads[] = {1, 11, 65536, 4, 100000, 1, 7, 65535, 65537, 3000};
  for (size_t i = 0; got.size() < sent.size(); ++i) {
    std::vector<uint8_t> part(std::min(reads[i % std::size(reads)], sent.size() - got.size()));
    IoResult r = in.readFull(part);
    ASSERT_TRUE(r.ok()) << r.error->message();
    got.insert(got.end(), part.begin(), part.end());
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

// Fills one place per call, as a TLS connection does, and counts its calls.
class OnePlaceReader final : public ByteReader {
 public:
  explicit OnePlaceReader(std::vector<uint8_t> data) : mem_(std::move(data)) {}
  IoResult read(std::span<uint8_t> buf) override {
    ++calls;
    return mem_.read(buf);
  }
  int calls = 0;

 private:
  testing::MemoryReader mem_;
};

TEST(BufReader, SmallReadsStayLargeAndInOrderWhateverTheReaderUnder) {
  std::vector<uint8_t> plain(300000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + i / 509);
  const auto key = testing::bytesOf({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6});
  std::vector<uint8_t> cipher(plain.size());
  auto enc = Rc4::create(key);
  ASSERT_TRUE(enc.ok());
  (*enc)->apply(plain, cipher.data());

  for (const bool encrypted : {false, true}) {
    for (const bool onePlace : {false, true}) {
      SCOPED_TRACE(fmt::format("encrypted {}, one place per call {}", encrypted, onePlace));
      const std::vector<uint8_t>& wire = encrypted ? cipher : plain;
      OnePlaceReader one(wire);
      testing::MemoryReader scatter(wire);
      ByteReader& raw = onePlace ? static_cast<ByteReader&>(one) : scatter;
      auto dec = Rc4::create(key);
      ASSERT_TRUE(dec.ok());
      Rc4Reader deciphered(raw, std::move(*dec));
      BufReader in(encrypted ? static_cast<ByteReader&>(deciphered) : raw, 65536);
      // Chunk headers and bodies: many reads far smaller than the buffer.
      const size_t reads[] = {1, 11, 4096, 1, 4, 3000, 65537, 7};
      std::vector<uint8_t> got;
      for (size_t i = 0; got.size() < plain.size(); ++i) {
        std::vector<uint8_t> part(std::min(reads[i % std::size(reads)], plain.size() - got.size()));
        ASSERT_TRUE(in.readFull(part).ok());
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(got, plain);
      if (onePlace) {
        EXPECT_LE(one.calls, 12) << "one read per buffer's worth, not one per piece";
      }
    }
  }
}

}  // namespace
}  // namespace lagwell::rtmp
