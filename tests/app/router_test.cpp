#include "app/router.h"

#include <gtest/gtest.h>

namespace lagwell::app {
namespace {

using R = Router<std::string>;
using Kind = R::Match::Kind;

R table() {
  R r;
  for (const char* p : {"GET /{token}/{$}", "GET /{token}/events", "GET /{token}/status", "POST /{token}/quit",
                        "POST /{token}/output/{do}", "GET /{token}/{cmd}", "GET /{token}/length/{s}",
                        "GET /{token}/destinations/{id}/key", "GET /ping.gif", "POST /{token}/encoders",
                        "POST /{token}/encoders/edit"}) {
    EXPECT_TRUE(r.add(p, p));
  }
  return r;
}

TEST(Router, PicksTheMostSpecificRoute) {
  const R r = table();
  const struct {
    const char* method;
    const char* path;
    const char* want;  // pattern, or nullptr for 404
  } cases[] = {
      {"GET", "/tok/", "GET /{token}/{$}"},
      {"GET", "/tok/events", "GET /{token}/events"},  // literal beats {cmd}
      {"GET", "/tok/on", "GET /{token}/{cmd}"},
      {"HEAD", "/tok/status", "GET /{token}/status"},
      {"GET", "/tok/length/30", "GET /{token}/length/{s}"},
      {"GET", "/tok/destinations/twitch/key", "GET /{token}/destinations/{id}/key"},
      {"POST", "/tok/output/start", "POST /{token}/output/{do}"},
      {"GET", "/ping.gif", "GET /ping.gif"},
      {"GET", "/ping.gif/", "GET /{token}/{$}"},  // the token check refuses it
      {"GET", "/tok", nullptr},
      {"GET", "/tok/x/y/z", nullptr},
      {"GET", "/tok//", nullptr},  // a wildcard needs a whole segment
      {"GET", "/", nullptr},
      {"GET", "/tok/length/", nullptr},
  };
  for (const auto& c : cases) {
    const auto m = r.match(c.method, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(m.kind, Kind::NotFound) << c.method << " " << c.path;
      continue;
    }
    ASSERT_EQ(m.kind, Kind::Found) << c.method << " " << c.path;
    EXPECT_EQ(*m.handler, c.want) << c.path;
  }
  const auto m = r.match("GET", "/abc/length/+30");
  EXPECT_EQ(m.params.at("token"), "abc");
  EXPECT_EQ(m.params.at("s"), "+30");
}

TEST(Router, OtherMethodsAnswer405WithAllow) {
  const R r = table();
  const struct {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"POST", "/tok/status", "GET, HEAD"},  // GET /{token}/{cmd} matches the path too
      {"GET", "/tok/output/stop", "POST"},   {"DELETE", "/ping.gif", "GET, HEAD"},
      {"GET", "/tok/encoders/edit", "POST"}, {"PUT", "/tok/quit", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    const auto m = r.match(c.method, c.path);
    ASSERT_EQ(m.kind, Kind::MethodNotAllowed) << c.method << " " << c.path;
    EXPECT_EQ(m.allow, c.allow) << c.path;
  }
}

TEST(Router, RefusesMalformedPatterns) {
  R r;
  for (const char* p : {"/nomethod", "GET nopath", "GET /{$}/x"}) EXPECT_FALSE(r.add(p, p)) << p;
}

}  // namespace
}  // namespace lagwell::app
