#include "app/http.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "support/support.h"

namespace lagwell::app {
namespace {

const std::string kToken = "0123456789abcdef01234567";

httplib::Response call(const ControlApi& api, const std::string& method, const std::string& path,
                       const std::string& body = "") {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  httplib::Response res;
  api.serve(req, res);
  return res;
}

void expectPlainError(const httplib::Response& res, int code, const std::string& text) {
  EXPECT_EQ(res.status, code);
  EXPECT_EQ(res.body, text + "\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(ControlApi, PingNeedsNoToken) {
  App app;
  app.token = kToken;
  ControlApi api(app);
  for (const char* method : {"GET", "HEAD"}) {
    const auto res = call(api, method, "/ping.gif");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), 43u);
    EXPECT_EQ(res.body.substr(0, 6), "GIF89a");
    EXPECT_EQ(res.get_header_value("Content-Type"), "image/gif");
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  }
  const auto res = call(api, "POST", "/ping.gif");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.get_header_value("Allow"), "GET, HEAD");
}

TEST(ControlApi, WrongTokensLookLikeUnknownPaths) {
  App app;
  app.token = kToken;
  ControlApi api(app);
  testing::LogCapture log;
  for (const std::string& path : std::vector<std::string>{"/" + kToken.substr(0, 23) + "x/open", "/" + kToken + "0/open",
                                  "/" + kToken.substr(1) + "/open", std::string("/nothing/here/at/all"), "/" + kToken + "/open/x"}) {
    expectPlainError(call(api, "POST", path), 404, "404 page not found");
  }
  EXPECT_TRUE(log.lines().empty()) << "a wrong token is not a refusal worth logging";
  EXPECT_EQ(call(api, "POST", "/" + kToken + "/open").status, 204);
}

TEST(ControlOnly, LogsRefusedPostsOnly) {
  auto refuse = controlOnly(kToken, [](const httplib::Request&, httplib::Response& res, const PathParams&) {
    writeError(res, 409, "It is sending: stop it first.");
  });
  testing::LogCapture log;
  for (const char* method : {"POST", "GET"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/" + kToken + "/destinations/edit";
    httplib::Response res;
    refuse(req, res, PathParams{{"token", kToken}});
    EXPECT_EQ(res.status, 409);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"page: /destinations/edit refused (409): It is sending: stop it first."});
}

TEST(ControlOnly, LogsAtMost300BytesOfTheMessage) {
  auto refuse = controlOnly(kToken, [](const httplib::Request&, httplib::Response& res, const PathParams&) {
    writeError(res, 400, std::string(1000, 'x'));
  });
  testing::LogCapture log;
  httplib::Request req;
  req.method = "POST";
  req.path = "/" + kToken + "/general";
  httplib::Response res;
  refuse(req, res, PathParams{{"token", kToken}});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "page: /general refused (400): " + std::string(300, 'x'));
}

struct IdBody {
  std::string id;
};
Status decodeId(const json::Json& j, IdBody& b) { return json::read(j, "id", b.id); }

TEST(ReadJSON, BoundedAndForgiving) {
  const std::string big = R"({"id":")" + std::string(4097 - 9, 'a') + R"("})";
  ASSERT_EQ(big.size(), 4097u);
  const struct {
    std::string body;
    bool ok;
    const char* id;
  } cases[] = {
      {R"({"id":"twitch"})", true, "twitch"},
      {R"({"ID":"twitch","extra":[1,2]})", true, "twitch"},
      {R"({"id":"a"} trailing words)", true, "a"},
      {"null", true, "keep"},
      {R"({"id":null})", true, "keep"},
      {big, false, ""},
      {"", false, ""},
      {"{", false, ""},
      {"[1]", false, ""},
      {R"("text")", false, ""},
      {R"({"id":5})", false, ""},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.body = c.body;
    httplib::Response res;
    IdBody b{"keep"};
    EXPECT_EQ(readJSON(req, res, b, decodeId), c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(b.id, c.id);
    } else {
      expectPlainError(res, 400, "Bad request");
    }
  }
}

TEST(WriteJSON, CompactWithNewline) {
  httplib::Response res;
  writeJSON(res, json::Json{{"id", "twitch-2"}, {"n", 1}});
  EXPECT_EQ(res.body, "{\"id\":\"twitch-2\",\"n\":1}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
}

}  // namespace
}  // namespace lagwell::app
