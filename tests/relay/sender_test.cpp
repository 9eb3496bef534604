#include "relay/sender.h"

#include <gtest/gtest.h>

#include "platform/tcp_conn.h"
#include "platform/tcp_listener.h"

namespace lagwell::relay {
namespace {

// Which failed connects a sender sits out without counting them toward
// giving up on the destination.
TEST(Sender, OnlyAnOutageRetriesWithoutCounting) {
  // A port nobody listens on: take one and let it go again.
  std::string closed;
  {
    auto l = platform::TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().message();
    closed = l->address();
  }
  auto refused = platform::dialTcp(Context(), closed);
  ASSERT_FALSE(refused.ok());

  const Error lookup = platform::lookupError("dial tcp example:1935: lookup example: Name or service not known");
  struct Case {
    const char* what;
    Error e;
    bool passing;
  };
  const Case cases[] = {
      {"connection refused", dialError(refused.error()), true},
      {"name that doesn't resolve", dialError(lookup), false},
      {"same, with a context", Error::wrap("connect to example", dialError(lookup)), false},
      {"deadline of the attempt",
       Error::wrap("connect to example", Context::withTimeoutForTest(std::chrono::seconds(0)).error()), true},
      {"i/o timeout", Error::wrap("handshake", platform::timeoutError()), true},
      {"refused by the platform", Error("publish: NetStream.Publish.BadName"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(passingOutage(c.e), c.passing) << c.what << ": " << c.e.message();
}

}  // namespace
}  // namespace lagwell::relay
