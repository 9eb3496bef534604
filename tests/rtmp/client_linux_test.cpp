// What only Linux shows of the client: its open descriptors, counted in /proc.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/tcp_listener.h"
#include "rtmp/client.h"

namespace lagwell::rtmp {
namespace {

using namespace std::chrono_literals;

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(Client, ContextEndsTheConnectAndLeavesNoSocket) {
  // The server completes TCP connections but never answers the handshake.
  auto listener = platform::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const size_t before = openDescriptors();
  Client c;
  c.url = *parseUrl(fmt::format("rtmp://{}/live#k", listener->address()));
  auto start = std::chrono::steady_clock::now();
  auto st = c.initialize(Context::withTimeoutForTest(1s));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(c.conn(), nullptr);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace lagwell::rtmp
