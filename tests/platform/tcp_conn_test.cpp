#include "platform/tcp_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;

TEST(TcpConn, WritevSendsEveryPartInOrderThroughPartialSends) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  TcpConn a{Fd(fds[0])}, b{Fd(fds[1])};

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
  std::thread reader([&] {
    for (size_t off = 0; off < got.size();) {
      const IoResult r = b.read(std::span(got).subspan(off));
      ASSERT_TRUE(r.ok()) << r.error->message();
      off += r.n;
    }
  });
  a.setWriteDeadline(std::chrono::steady_clock::now() + 10s);
  IoResult r = a.writev(spans);
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.n, want.size());
  EXPECT_EQ(got, want);
}

TEST(TcpConn, ReadAfterADrainedSocketWaitsForData) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TcpConn a{Fd(fds[0])}, b{Fd(fds[1])};
  const std::vector<uint8_t> one = {1, 2, 3};
  ASSERT_TRUE(a.write(one).ok());
  std::vector<uint8_t> buf(64);
  IoResult r = b.read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
  // The socket is empty now: the next read waits, and still honours its
  // deadline and a close.
  b.setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  r = b.read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "i/o timeout");
  b.setReadDeadline(std::nullopt);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    (void)a.write(one);
  });
  r = b.read(buf);
  later.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
}

}  // namespace
}  // namespace lagwell::platform
