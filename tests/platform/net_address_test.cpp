#include "platform/net_address.h"

#include <gtest/gtest.h>

namespace lagwell::platform {
namespace {

TEST(NetAddress, IpAddressesAreNotNames) {
  const struct {
    const char* host;
    bool ip;
  } cases[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true},    {"::1", true},         {"fe80::1", true},
      {"::", true},        {"256.0.0.1", false}, {"1.2.3", false},      {"localhost", false},
      {"", false},         {"[::1]", false},     {"127.0.0.1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIpAddress(c.host), c.ip) << c.host;
}

TEST(NetAddress, ListenAddressesAreCheckedInWords) {
  const struct {
    const char* address;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"127.0.0.1:1935", nullptr},
      {"[::1]:8090", nullptr},
      {":1935", nullptr},
      {"lagwell.localhost:80", nullptr},
      {"1935", "1935 is not host:port (for example 127.0.0.1:1935)"},
      {"127.0.0.1:", "127.0.0.1: has no port (for example 127.0.0.1:1935)"},
      {"127.0.0.1:70000", "port 70000 is out of range: use 1 to 65535"},
      {"127.0.0.1:rtmp", "port rtmp is not a number from 1 to 65535"},
      {"300.1.1.1:1935", "300.1.1.1 is not an IP address"},
      {"[::g]:1935", "::g is not an IPv6 address"},
      {"bad_host:1935", "bad_host is not an IP address or host name"},
  };
  for (const auto& c : cases) {
    const Status st = checkListenAddress(c.address);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.address << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.address;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "8090"), "[::1]:8090");
  EXPECT_EQ(joinHostPort("127.0.0.1", "1935"), "127.0.0.1:1935");
}

}  // namespace
}  // namespace lagwell::platform
