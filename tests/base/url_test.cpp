#include "base/url.h"

#include <gtest/gtest.h>

namespace lagwell {
namespace {

TEST(Url, ParsesRtmpAddresses) {
  auto u = parseUrl("rtmps://bob:p%40ss@live.example.com:443/app/x%20y?a=1#key%23?q=2");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "rtmps");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "bob");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_EQ(u->host, "live.example.com:443");
  EXPECT_EQ(u->hostname(), "live.example.com");
  EXPECT_EQ(u->port(), "443");
  EXPECT_EQ(u->path, "/app/x y");
  EXPECT_EQ(u->escapedPath(), "/app/x%20y");
  EXPECT_EQ(u->rawQuery, "a=1");
  EXPECT_EQ(u->fragment, "key#?q=2");
  EXPECT_EQ(u->requestUri(), "/app/x%20y?a=1");
  EXPECT_EQ(u->toString(), "rtmps://bob:p%40ss@live.example.com:443/app/x%20y?a=1#key%23?q=2");

  auto v6 = parseUrl("rtmp://[::1]:1935/live");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "1935");
}

TEST(Url, RefusesMalformedText) {
  for (const char* text : {"rtmp://h/%zz", "://h/a", "rtmp://h:x/a", "rtmp://[::1/a", "rtmp://h/a\n", "a:b/c"}) {
    auto u = parseUrl(text);
    if (std::string_view(text) == "a:b/c") {
      EXPECT_TRUE(u.ok());  // a scheme "a" with an opaque rest
      continue;
    }
    EXPECT_FALSE(u.ok()) << text;
  }
}

}  // namespace
}  // namespace lagwell

namespace lagwell {
namespace {

TEST(QueryItems, SkipsEmptyItems) {
  const struct {
    const char* query;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {"a=1", {"a=1"}},
      {"a=1&&b", {"a=1", "b"}},
      {"&x=&", {"x="}},
  };
  for (const auto& c : cases) EXPECT_EQ(queryItems(c.query), c.want) << c.query;
}

// A typed server address is read strictly; the error must not quote it,
// since the text may carry a key.
TEST(ServerUrl, TakesOnlyWellFormedAddresses) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"RTMPS://u:p@h.example:443/a/b?q=1#k", true},
      {"rtmp://[::1]:1935/app", true},
      {"rtmp://host", true},
      {"rtmp:host/secret", false},          // the loose reader takes it as opaque
      {"rtmp://ho st/secret", false},       // a space in the host
      {"rtmp://host:99999/secret", false},  // port out of range
      {"rtmp://host/%zz-secret", false},
      {"rtmp://us%zz@host/secret", false},  // a bad escape in the user part
      {"rtmp://host/secret#%z", false},
  };
  for (const auto& c : cases) {
    auto u = parseServerUrl(c.text);
    EXPECT_EQ(u.ok(), c.ok) << c.text;
    if (!u.ok()) {
      EXPECT_EQ(u.error().message().find("secret"), std::string::npos) << u.error().message();
    }
  }
  auto u = parseServerUrl("RTMPS://u:p@h.example:443/a%20b?q=1#k%23");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "rtmps");
  EXPECT_EQ(u->hostname(), "h.example");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->fragment, "k#");
}

TEST(QueryEscape, EscapesAllButUnreservedAndSpaceAsPlus) {
  EXPECT_EQ(queryEscape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(queryEscape("x y/z?&=+\xC3\xA9"), "x+y%2Fz%3F%26%3D%2B%C3%A9");
}

}  // namespace
}  // namespace lagwell
