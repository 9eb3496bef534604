#include "platform/tcp_listener.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/tcp_conn.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;

std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// What listen binds to, and that what it accepts is a working connection.
TEST(TcpListener, ListensWhereAskedAndAccepts) {
  const struct {
    const char* listen;
    const char* boundHost;  // the start of address()
    std::vector<std::string> dialHosts;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:", {"127.0.0.1"}},
      {"[::1]:0", "[::1]:", {"[::1]"}},
      // Every interface, both families, on one socket.
      {":0", "[::]:", {"127.0.0.1", "[::1]"}},
  };
  for (const auto& c : cases) {
    auto l = TcpListener::listen(c.listen);
    if (!l && std::string_view(c.listen).find("::") != std::string_view::npos &&
        l.error().is(std::errc::address_family_not_supported)) {
      continue;  // a machine without IPv6
    }
    ASSERT_TRUE(l.ok()) << c.listen << ": " << l.error().message();
    EXPECT_TRUE(l->address().starts_with(c.boundHost)) << c.listen << ": " << l->address();
    EXPECT_NE(portOf(l->address()), "0") << c.listen;
    for (const auto& host : c.dialHosts) {
      auto d = dialTcp(Context::withTimeoutForTest(10s), host + ":" + portOf(l->address()));
      ASSERT_TRUE(d.ok()) << c.listen << " from " << host << ": " << d.error().message();
      auto accepted = l->accept();
      ASSERT_TRUE(accepted.ok()) << c.listen << ": " << accepted.error().message();
      TcpConn in(std::move(*accepted)), out(std::move(*d));
      const std::vector<uint8_t> hello = {'h', 'i'};
      ASSERT_TRUE(out.write(hello).ok());
      std::vector<uint8_t> buf(8);
      in.setReadDeadline(std::chrono::steady_clock::now() + 10s);
      const IoResult r = in.read(buf);
      ASSERT_TRUE(r.ok()) << c.listen << ": " << r.error->message();
      EXPECT_EQ(r.n, 2u);
      // Over a dual-stack socket an IPv4 peer is seen IPv4-mapped.
      EXPECT_EQ(portOf(in.remoteAddress()), portOf(out.localAddress())) << c.listen;
    }
  }
}

// Each failure carries the meaning the program's start-up message turns on.
TEST(TcpListener, FailuresSayWhy) {
  auto first = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = TcpListener::listen(first->address());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(std::errc::address_in_use)) << again.error().message();

  // A documentation address (TEST-NET-1) is no interface's.
  auto elsewhere = TcpListener::listen("192.0.2.1:0");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_TRUE(elsewhere.error().is(std::errc::address_not_available)) << elsewhere.error().message();

  auto range = TcpListener::listen("127.0.0.1:65536");
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().message(), "listen tcp 127.0.0.1:65536: port 65536 is out of range");
}

TEST(TcpListener, CloseFromAnotherThreadEndsAccept) {
  auto l = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto waiting = std::async(std::launch::async, [&] { return l->accept(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  l->close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "use of closed network connection");
}

}  // namespace
}  // namespace lagwell::platform
