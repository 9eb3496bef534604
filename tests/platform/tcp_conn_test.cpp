#include "platform/tcp_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tcp_listener.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// More than a loopback connection's buffers hold, even grown.
constexpr size_t kMoreThanBuffers = 64 * 1024 * 1024;

// Both ends of a loopback connection: a dialled and an accepted socket.
struct Pair {
  std::unique_ptr<TcpConn> a, b;
};

Pair connectedPair() {
  auto l = TcpListener::listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().message();
  if (!l) return {};
  auto dialled = dialTcp(Context::withTimeoutForTest(10s), l->address());
  EXPECT_TRUE(dialled.ok()) << dialled.error().message();
  auto accepted = l->accept();
  EXPECT_TRUE(accepted.ok()) << accepted.error().message();
  if (!dialled || !accepted) return {};
  return {std::make_unique<TcpConn>(std::move(*dialled)), std::make_unique<TcpConn>(std::move(*accepted))};
}

// Writes until a write can't finish before a short deadline: the peer reads
// nothing, so the socket is full then.
void fill(TcpConn& c) {
  const std::vector<uint8_t> chunk(64 * 1024, 7);
  for (;;) {
    c.setWriteDeadline(Clock::now() + 100ms);
    if (!c.write(chunk).ok()) break;
  }
  c.setWriteDeadline(std::nullopt);
}

TEST(TcpConn, WritevSendsEveryPartInOrderThroughPartialSends) {
  auto [a, b] = connectedPair();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->setSendBufferSize(4096).ok());

  // More parts than one call takes, of uneven sizes, some empty: the socket
  // takes a little at a time, so calls end inside parts.
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> want;
  for (int i = 0; i < 3000; ++i) {
    parts.emplace_back(static_cast<size_t>(i % 7 == 0 ? 0 : (i * 37) % 1500 + 1), static_cast<uint8_t>(i));
    want.insert(want.end(), parts.back().begin(), parts.back().end());
  }
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());

  std::vector<uint8_t> got(want.size());
  std::thread reader([&, b = b.get()] {
    for (size_t off = 0; off < got.size();) {
      // Two buffers, the second one unused unless the first fills.
      const size_t half = (got.size() - off) / 2;
      const IoResult r = b->readv(std::span(got).subspan(off, half + 1), std::span(got).subspan(off + half + 1));
      ASSERT_TRUE(r.ok()) << r.error->message();
      off += r.n;
    }
  });
  a->setWriteDeadline(Clock::now() + 10s);
  IoResult r = a->writev(spans);
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.n, want.size());
  EXPECT_EQ(got, want);
}

TEST(TcpConn, ReadAfterADrainedSocketWaitsForData) {
  auto [a, b] = connectedPair();
  ASSERT_TRUE(a && b);
  const std::vector<uint8_t> one = {1, 2, 3};
  ASSERT_TRUE(a->write(one).ok());
  std::vector<uint8_t> buf(64);
  IoResult r = b->read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
  // The socket is empty now: the next read waits, and still honours its
  // deadline and a close.
  b->setReadDeadline(Clock::now() + 50ms);
  r = b->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "i/o timeout");
  EXPECT_TRUE(r.error->is(std::errc::timed_out));
  b->setReadDeadline(std::nullopt);
  std::thread later([&, a = a.get()] {
    std::this_thread::sleep_for(20ms);
    (void)a->write(one);
  });
  r = b->read(buf);
  later.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
}

// A read told what is coming may wait for all of it, but never past its
// slice or deadline for bytes that don't come, and only that read waits.
TEST(TcpConn, AReadExpectingMoreGetsWhatCameWhenTheRestDoesNotCome) {
  auto [a, b] = connectedPair();
  ASSERT_TRUE(a && b);
  const std::vector<uint8_t> ten(10, 9);
  std::vector<uint8_t> buf(64);

  // The rest follows a moment later: one read takes both parts where the
  // system can hold reads back.
  std::thread later([&, a = a.get()] {
    (void)a->write(ten);
    std::this_thread::sleep_for(30ms);
    (void)a->write(ten);
  });
  b->expect(20);
  IoResult r = b->read(buf);
  later.join();
  ASSERT_TRUE(r.ok());
#ifdef __linux__
  EXPECT_EQ(r.n, 20u);
#endif
  if (r.n < 20) {
    ASSERT_TRUE(b->read(buf).ok());
  }

  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;
  };
  for (const Case& c : {Case{"in slices", std::nullopt}, Case{"before a deadline", 100ms}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a->write(std::span(ten).first(5)).ok());
    if (c.deadline) b->setReadDeadline(Clock::now() + *c.deadline);
    b->expect(20);
    r = b->read(buf);
    b->setReadDeadline(std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(r.n, 5u);
  }

  // The next read, told nothing, wakes for a single byte.
  std::thread one([&, a = a.get()] {
    std::this_thread::sleep_for(20ms);
    (void)a->write(std::span(ten).first(1));
  });
  const auto start = Clock::now();
  r = b->read(buf);
  one.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 1u);
  EXPECT_LT(Clock::now() - start, 150ms);
}

// A read or write blocked without a deadline returns once another thread
// closes the connection.
TEST(TcpConn, CloseFromAnotherThreadEndsABlockedCall) {
  const struct {
    const char* name;
    bool write;
  } cases[] = {{"read", false}, {"write", true}};
  for (const auto& c : cases) {
    auto [a, b] = connectedPair();
    ASSERT_TRUE(a && b) << c.name;
    if (c.write) fill(*a);
    std::promise<void> started;
    auto blocked = std::async(std::launch::async, [&, a = a.get()] {
      started.set_value();
      std::vector<uint8_t> buf(c.write ? kMoreThanBuffers : 64 * 1024);
      return c.write ? a->write(buf) : a->read(buf);
    });
    started.get_future().wait();
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << c.name << ": didn't block";
    a->close();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << c.name;
    const IoResult r = blocked.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error->message(), "use of closed network connection") << c.name;
  }
}

// The peer reads the end of the stream after closeWrite, and can still answer.
TEST(TcpConn, CloseWriteEndsOneDirection) {
  auto [a, b] = connectedPair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->localAddress(), b->remoteAddress());
  EXPECT_EQ(a->remoteAddress(), b->localAddress());
  EXPECT_TRUE(b->peerOpen());
  a->closeWrite();
  std::vector<uint8_t> buf(16);
  b->setReadDeadline(Clock::now() + 10s);
  IoResult r = b->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isEOF(*r.error)) << r.error->message();
  EXPECT_FALSE(b->peerOpen());
  EXPECT_TRUE(a->peerOpen());

  const std::vector<uint8_t> answer = {4, 5};
  ASSERT_TRUE(b->write(answer).ok());
  ASSERT_TRUE(a->waitReadable(Clock::now() + 10s));
  r = a->read(buf);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.n, 2u);
}

TEST(TcpConn, WaitsEndAtTheirTimeOrWhenReady) {
  auto [a, b] = connectedPair();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(b->waitReadable(Clock::now() + 30ms));
  EXPECT_TRUE(a->waitWritable(Clock::now() + 10s));
  const std::vector<uint8_t> one = {1};
  ASSERT_TRUE(a->write(one).ok());
  EXPECT_TRUE(b->waitReadable(Clock::now() + 10s));
}

// With nothing queued there is room; once the peer stops reading and the
// socket is full there isn't, and a write with a deadline stops at it,
// saying how much went out.
TEST(TcpConn, FullSocketHasNoRoomAndWritesTimeOut) {
  auto [a, b] = connectedPair();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->setSendBufferSize(64 * 1024).ok());
  EXPECT_TRUE(a->hasRoom());
  fill(*a);
  EXPECT_FALSE(a->hasRoom());
  const std::vector<uint8_t> big(kMoreThanBuffers, 1);
  a->setWriteDeadline(Clock::now() + 100ms);
  const IoResult r = a->write(big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->is(std::errc::timed_out)) << r.error->message();
  EXPECT_LT(r.n, big.size());
}

TEST(DialTcp, FailuresSayWhatWentWrong) {
  // A port that was just listened on and is closed now refuses.
  std::string closedPort;
  {
    auto l = TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().message();
    closedPort = l->address();
  }
  auto r = dialTcp(Context::withTimeoutForTest(10s), closedPort);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(std::errc::connection_refused)) << r.error().message();
  EXPECT_FALSE(isLookupFailure(r.error()));

  r = dialTcp(Context::withTimeoutForTest(10s), "no-such-host.invalid:1935");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isLookupFailure(r.error())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("dial tcp no-such-host.invalid:1935: lookup no-such-host.invalid: "))
      << r.error().message();

  for (const char* bad : {"127.0.0.1", "[::1", "::1:1935"}) {
    r = dialTcp(Context::withTimeoutForTest(10s), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(isLookupFailure(r.error())) << bad;
  }

  Context ended;
  ended.cancel();
  r = dialTcp(ended, closedPort);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace lagwell::platform
