#include "app/http.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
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

// Wrong tokens are answered like unknown paths, and only counted in the log:
// a guess is written neither line by line nor with what was sent.
TEST(ControlApi, WrongTokensLookLikeUnknownPaths) {
  App app;
  app.token = kToken;
  testing::LogCapture log;
  const std::vector<std::string> wrong = {kToken.substr(0, 23) + "x", kToken + "0", kToken.substr(1)};
  {
    ControlApi api(app);
    for (const std::string& path : {"/" + wrong[0] + "/open", "/" + wrong[1] + "/open", "/" + wrong[2] + "/open",
                                    std::string("/nothing/here/at/all"), "/" + kToken + "/open/x"}) {
      expectPlainError(call(api, "POST", path), 404, "404 page not found");
    }
    EXPECT_EQ(call(api, "POST", "/" + kToken + "/open").status, 204);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "page: a request with a wrong token, answered 404",
                             "2 more requests with a wrong token within 10s (not logged one by one)",
                         }));
  for (const auto& line : log.lines()) {
    for (const auto& t : wrong) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
}

TEST(HostAllowed, OnlyThisComputersOwnNames) {
  const struct {
    const char* host;
    const char* listening;
    bool ok;
  } cases[] = {
      // What browsers, OBS, the dock and stream decks send.
      {"127.0.0.1:8090", "127.0.0.1:8090", true},
      {"localhost:8090", "127.0.0.1:8090", true},
      {"lagwell.localhost:8090", "127.0.0.1:8090", true},
      {"[::1]:8090", "127.0.0.1:8090", true},
      {"[::1]:8090", "[::1]:8090", true},
      {"127.0.0.1:8090", "[::1]:8090", true},
      {"LagWell.LocalHost:8090", "127.0.0.1:8090", true},
      {"LOCALHOST", "127.0.0.1:8090", true},
      {"lagwell.localhost", "127.0.0.1:80", true},
      {"127.0.0.1", "127.0.0.1:8090", true},
      {"[::1]", "127.0.0.1:8090", true},
      {"lagwell.localhost:80", "127.0.0.1:80", true},
      // An address the user had it listen on.
      {"192.168.1.20:8090", "192.168.1.20:8090", true},
      {"[fe80::1]:8090", "[FE80::1]:8090", true},
      // Other names, other ports, and what isn't a host at all.
      {"evil.example", "127.0.0.1:8090", false},
      {"evil.example:8090", "127.0.0.1:8090", false},
      {"lagwell.localhost.evil.example:8090", "127.0.0.1:8090", false},
      {"evil.localhost:8090", "127.0.0.1:8090", false},
      {"localhost.:8090", "127.0.0.1:8090", false},
      {"127.0.0.2:8090", "127.0.0.1:8090", false},
      {"192.168.1.20:8090", "127.0.0.1:8090", false},
      {"127.0.0.1:8091", "127.0.0.1:8090", false},
      {"localhost:80", "127.0.0.1:8090", false},
      {"127.0.0.1:08090", "127.0.0.1:8090", false},
      {"127.0.0.1:", "127.0.0.1:8090", false},
      {"127.0.0.1:8090:8090", "127.0.0.1:8090", false},
      {"[::1", "127.0.0.1:8090", false},
      {"::1", "127.0.0.1:8090", false},
      {"[::1]8090", "127.0.0.1:8090", false},
      {":8090", "127.0.0.1:8090", false},
      {"", "127.0.0.1:8090", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, c.listening), c.ok) << c.host << " on " << c.listening;
}

TEST(ControlOnly, LogsRefusedPostsOnly) {
  testing::LogCapture log;
  RefusalLog refusals;
  auto refuse =
      controlOnly(kToken, refusals, [](Call& call) { writeError(call.res, 409, "It is sending: stop it first."); });
  for (const char* method : {"POST", "GET"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/" + kToken + "/destinations/edit";
    httplib::Response res;
    Call call(req, res, PathParams{{"token", kToken}});
    refuse(call);
    EXPECT_EQ(res.status, 409);
  }
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"page: /destinations/edit refused (409): It is sending: stop it first."});
}

// A burst of refusals writes its first lines as they are and counts the rest.
TEST(ControlOnly, ABurstOfRefusalsIsCounted) {
  testing::LogCapture log;
  {
    RefusalLog refusals;
    auto refuse = controlOnly(kToken, refusals, [](Call& call) { writeError(call.res, 400, "Bad request"); });
    for (int i = 0; i < 2500; ++i) {
      httplib::Request req;
      req.method = "POST";
      req.path = "/" + kToken + "/general";
      httplib::Response res;
      Call call(req, res, PathParams{{"token", kToken}});
      refuse(call);
    }
  }
  std::vector<std::string> want(10, "page: /general refused (400): Bad request");
  want.emplace_back("2490 more refused page requests within 10s (not logged one by one)");
  EXPECT_EQ(log.lines(), want);
}

// Only JSON is read: a form or a script of another site sends text/plain
// without asking first. A command without a body needs no type.
TEST(ControlOnly, BodiesMustBeJSON) {
  const struct {
    const char* method;
    const char* type;  // nullptr: no Content-Type
    const char* length;
    const char* token;
    int status;
  } cases[] = {
      {"POST", "application/json", "2", kToken.c_str(), 200},
      {"POST", "application/json; charset=utf-8", "2", kToken.c_str(), 200},
      {"POST", "Application/JSON ;charset=UTF-8", "2", kToken.c_str(), 200},
      {"POST", nullptr, nullptr, kToken.c_str(), 200},
      {"POST", nullptr, "0", kToken.c_str(), 200},
      {"POST", "text/plain", "0", kToken.c_str(), 200},
      {"GET", "text/plain", "2", kToken.c_str(), 200},
      {"POST", "text/plain;charset=UTF-8", "2", kToken.c_str(), 415},
      {"POST", "application/x-www-form-urlencoded", "2", kToken.c_str(), 415},
      {"POST", "multipart/form-data; boundary=x", "2", kToken.c_str(), 415},
      {"POST", "application/jsonp", "2", kToken.c_str(), 415},
      {"POST", "", "2", kToken.c_str(), 415},
      {"POST", nullptr, "2", kToken.c_str(), 415},
      // A wrong token is told nothing more.
      {"POST", "text/plain", "2", "76543210fedcba9876543210", 404},
  };
  testing::LogCapture log;
  RefusalLog refusals;
  for (const auto& c : cases) {
    bool ran = false;
    auto route = controlOnly(kToken, refusals, [&](Call& call) {
      ran = true;
      call.res.status = 200;
    });
    httplib::Request req;
    req.method = c.method;
    req.path = std::string("/") + c.token + "/general";
    if (c.type != nullptr) req.set_header("Content-Type", c.type);
    if (c.length != nullptr) req.set_header("Content-Length", c.length);
    req.body = std::string(c.length == nullptr ? "" : c.length) == "2" ? "{}" : "";
    httplib::Response res;
    Call call(req, res, PathParams{{"token", c.token}});
    route(call);
    const std::string what =
        std::string(c.method) + " " + (c.type ? c.type : "(none)") + " " + (c.length ? c.length : "");
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(ran, c.status == 200) << what;
    if (c.status == 415) expectPlainError(res, 415, "Send the body as application/json");
  }
  EXPECT_TRUE(log.contains("page: /general refused (415): Send the body as application/json"));
}

TEST(ControlOnly, LogsAtMost300BytesOfTheMessage) {
  testing::LogCapture log;
  RefusalLog refusals;
  auto refuse = controlOnly(kToken, refusals, [](Call& call) { writeError(call.res, 400, std::string(1000, 'x')); });
  httplib::Request req;
  req.method = "POST";
  req.path = "/" + kToken + "/general";
  httplib::Response res;
  Call call(req, res, PathParams{{"token", kToken}});
  refuse(call);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "page: /general refused (400): " + std::string(300, 'x'));
}

struct IdBody {
  std::string id;
};
Status decodeId(const json::Json& j, IdBody& b) { return json::read(j, "id", b.id); }

TEST(ReadJSON, BoundedAndForgivingButWhole) {
  const std::string big = R"({"id":")" + std::string(4097 - 9, 'a') + R"("})";
  ASSERT_EQ(big.size(), 4097u);
  const struct {
    std::string body;
    bool ok;
    const char* id;
  } cases[] = {
      {R"({"id":"twitch"})", true, "twitch"},
      {R"({"ID":"twitch","extra":[1,2]})", true, "twitch"},
      {"{\"id\":\"a\"} \r\n\t", true, "a"},
      {R"({"id":"a"} trailing words)", false, ""},
      {R"({"id":"a"}garbage)", false, ""},
      {R"({"id":"a"}{"id":"b"})", false, ""},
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
    Call call(req, res, {});
    EXPECT_EQ(readJSON(call, b, decodeId), c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(b.id, c.id);
    } else {
      expectPlainError(res, 400, "Bad request");
    }
  }
}

// A body announced past the limit is refused without a byte of it read, so
// that a huge length costs nothing; the caller then closes the connection.
TEST(Call, BodyAnnouncedPastTheLimitIsNotRead) {
  const struct {
    const char* length;
    bool read;
  } cases[] = {
      {"4096", true}, {"4097", false}, {"1000000000000", false}, {"99999999999999999999999", false}, {"0", false}};
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = "POST";
    req.set_header("Content-Length", c.length);
    httplib::Response res;
    bool called = false;
    httplib::ContentReader reader(
        [&](httplib::ContentReceiver receive) {
          called = true;
          return receive("{}", 2);
        },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
    Call call(req, res, {}, &reader);
    const auto body = call.body();
    EXPECT_EQ(called, c.read) << c.length;
    EXPECT_EQ(body.has_value(), c.read || std::string(c.length) == "0") << c.length;
    EXPECT_EQ(call.bodyLeftOver(), !c.read && std::string(c.length) != "0") << c.length;
  }
}

TEST(WriteJSON, CompactWithNewline) {
  httplib::Response res;
  writeJSON(res, json::Json{{"id", "twitch-2"}, {"n", 1}});
  EXPECT_EQ(res.body, "{\"id\":\"twitch-2\",\"n\":1}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
}

// Requests through the whole table, with a controller and a server that has
// no connections (offline).
class DelayRoutes : public Wired {
 protected:
  httplib::Response get(const std::string& pathAndQuery, const std::string& token = "") {
    httplib::Request req;
    req.method = "GET";
    const auto q = pathAndQuery.find('?');
    req.path = "/" + (token.empty() ? app.token : token) + pathAndQuery.substr(0, q);
    if (q != std::string::npos) httplib::detail::parse_query_text(pathAndQuery.substr(q + 1), req.params);
    httplib::Response res;
    api.serve(req, res);
    return res;
  }
  void enter(const std::string& state) {
    ctrl.skip();
    if (state == "starting") {
      ASSERT_TRUE(ctrl.turnOn());
    }
    if (state == "on" || state == "catching") ctrl.arm();
    if (state == "catching") {
      ASSERT_TRUE(ctrl.catchUp());
    }
    ASSERT_EQ(relay::stateName(ctrl.snapshot().state), state);
  }
  std::string state() { return relay::stateName(ctrl.snapshot().state); }

  ControlApi api{app};
};

TEST_F(DelayRoutes, CommandsOffline) {
  const std::string states[] = {"off", "starting", "on", "catching"};
  const struct {
    std::string cmd;
    // Per state above: the status, and the state afterwards.
    std::pair<int, const char*> want[4];
  } cases[] = {
      // Offline, "on" arms the delay at once: nothing is sent, so nobody waits for it to build.
      {"/on", {{204, "on"}, {409, "starting"}, {409, "on"}, {409, "catching"}}},
      {"/off", {{204, "off"}, {204, "off"}, {204, "off"}, {204, "off"}}},
      // Offline there is nothing to catch up on: the off mode asked for is not used.
      {"/off?off=catchup", {{204, "off"}, {204, "off"}, {204, "off"}, {204, "off"}}},
      {"/toggle", {{204, "on"}, {204, "off"}, {204, "off"}, {204, "off"}}},
      {"/toggle?off=catchup", {{204, "on"}, {204, "off"}, {204, "off"}, {204, "off"}}},
      {"/skip", {{204, "off"}, {204, "off"}, {204, "off"}, {204, "off"}}},
      {"/catchup", {{409, "off"}, {409, "starting"}, {204, "catching"}, {409, "catching"}}},
      {"/stretch", {{204, "on"}, {204, "starting"}, {409, "on"}, {409, "catching"}}},
      {"/on?build=stretch&pct=25", {{204, "on"}, {204, "starting"}, {409, "on"}, {409, "catching"}}},
      {"/on?build=slow", {{400, "off"}, {400, "starting"}, {400, "on"}, {400, "catching"}}},
      {"/speedup", {{409, "off"}, {409, "starting"}, {204, "catching"}, {409, "catching"}}},
      {"/speedup?pct=26", {{400, "off"}, {400, "starting"}, {400, "on"}, {400, "catching"}}},
      {"/speedup?pct=1", {{400, "off"}, {400, "starting"}, {400, "on"}, {400, "catching"}}},
      {"/dump", {{409, "off"}, {409, "starting"}, {204, "on"}, {409, "catching"}}},
      {"/dump/5", {{409, "off"}, {409, "starting"}, {204, "on"}, {409, "catching"}}},
      // Straight on past the cut, the delay builds again by slowing down.
      {"/dump/5?rebuild=stretch", {{409, "off"}, {409, "starting"}, {204, "starting"}, {409, "catching"}}},
      {"/dump/5?rebuild=none", {{409, "off"}, {409, "starting"}, {204, "on"}, {409, "catching"}}},
      {"/dump/5?rebuild=later", {{409, "off"}, {400, "starting"}, {400, "on"}, {409, "catching"}}},
      {"/pause", {{404, "off"}, {404, "starting"}, {404, "on"}, {404, "catching"}}},
      {"/ON", {{404, "off"}, {404, "starting"}, {404, "on"}, {404, "catching"}}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < 4; ++i) {
      enter(states[i]);
      const auto res = get(c.cmd);
      EXPECT_EQ(res.status, c.want[i].first) << c.cmd << " in " << states[i];
      EXPECT_EQ(state(), c.want[i].second) << c.cmd << " in " << states[i];
      if (res.status == 204) {
        EXPECT_TRUE(res.body.empty());
      }
    }
  }
  enter("on");
  expectPlainError(get("/on"), 409, "Delay is already on or changing");
  enter("off");
  expectPlainError(get("/catchup"), 409, "Delay isn't on");
  expectPlainError(get("/speedup"), 409, "Delay isn't on");
  enter("on");
  expectPlainError(get("/dump?rebuild=later"), 400, "Rebuild must be screen, stretch or none");
  enter("off");
  expectPlainError(get("/on?build=slow"), 400, "Build must be screen or stretch");
  expectPlainError(get("/stretch?pct=30"), 400, "Speed change must be 2 to 25 %");
  expectPlainError(get("/pause"), 404, "404 page not found");
}

TEST_F(DelayRoutes, ArmedDelayIsAtFullLengthAtOnce) {
  ASSERT_EQ(get("/on").status, 204);
  const auto s = ctrl.snapshot();
  EXPECT_EQ(s.delay, std::chrono::seconds(30));
  EXPECT_EQ(s.left, Duration::zero());
}

TEST_F(DelayRoutes, OnlyTheControlTokenAndNoLogForRefusedGets) {
  testing::LogCapture log;
  for (const std::string& token : {app.view, app.token.substr(0, 23) + "x", app.token + "0"}) {
    expectPlainError(get("/on", token), 404, "404 page not found");
    expectPlainError(get("/length/45", token), 404, "404 page not found");
    expectPlainError(get("/status", token), 404, "404 page not found");
  }
  EXPECT_EQ(state(), "off");
  EXPECT_EQ(ctrl.snapshot().length, std::chrono::seconds(30));
  EXPECT_EQ(get("/catchup").status, 409);
  EXPECT_EQ(get("/length/4").status, 400);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
}

TEST_F(DelayRoutes, LengthBounds) {
  const struct {
    std::string s;
    int status;
    int seconds;  // the length afterwards
  } cases[] = {
      {"4", 400, 30},   {"5", 204, 5},     {"600", 204, 600}, {"601", 400, 600},
      {"+30", 204, 30}, {"abc", 400, 30},  {"-5", 400, 30},   {"30s", 400, 30},
      {"4.5", 400, 30}, {"++30", 400, 30}, {"0045", 204, 45}, {"99999999999999999999", 400, 45},
      {"-", 400, 45},   {"+", 400, 45},
  };
  for (const auto& c : cases) {
    const auto res = get("/length/" + c.s);
    EXPECT_EQ(res.status, c.status) << c.s;
    if (c.status == 400) expectPlainError(res, 400, "Length must be 5 to 600 seconds");
    EXPECT_EQ(ctrl.snapshot().length, std::chrono::seconds(c.seconds)) << c.s;
    if (c.status == 204) {
      EXPECT_EQ(store->delayLength(), std::chrono::seconds(c.seconds)) << c.s << ": saved as well";
    }
  }
  EXPECT_EQ(get("/length/").status, 404);
  EXPECT_EQ(get("/length/30/x").status, 404);
}

TEST_F(DelayRoutes, DumpBoundsFollowTheDelay) {
  testing::LogCapture log;
  enter("on");
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/dump/0", 400},   {"/dump/1", 204},  {"/dump/30", 204},  {"/dump/31", 400},
      {"/dump/abc", 400}, {"/dump/-3", 400}, {"/dump/2.5", 400}, {"/dump/+7", 204},
  };
  for (const auto& c : cases) {
    const auto res = get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status == 400) expectPlainError(res, 400, "Dump must be 1 to 30 seconds");
  }
  EXPECT_EQ(get("/dump").status, 204);
  EXPECT_TRUE(log.contains("delay: dumped 10s (0 packets)"));
  EXPECT_TRUE(log.contains("delay: dumped 7s (0 packets)"));
  EXPECT_EQ(state(), "on") << "the delay keeps running";
  EXPECT_EQ(ctrl.snapshot().delay, std::chrono::seconds(30));

  // A delay shorter than 10 s is dumped whole by default.
  ASSERT_EQ(get("/length/6").status, 204);
  enter("on");
  EXPECT_EQ(get("/dump").status, 204);
  EXPECT_TRUE(log.contains("delay: dumped 6s (0 packets)"));
  expectPlainError(get("/dump/7"), 400, "Dump must be 1 to 6 seconds");
}

TEST_F(DelayRoutes, ArmedDelayTakesTheNewLength) {
  ASSERT_EQ(get("/length/45").status, 204);
  EXPECT_EQ(ctrl.snapshot().delay, Duration::zero()) << "off stays off";
  ctrl.arm();
  ASSERT_EQ(get("/length/90").status, 204);
  EXPECT_EQ(state(), "on");
  EXPECT_EQ(ctrl.snapshot().delay, std::chrono::seconds(90));
}

TEST_F(DelayRoutes, LengthStaysInForceWhenSavingFails) {
  failSaves = true;
  testing::LogCapture log;
  EXPECT_EQ(get("/length/45").status, 204);
  EXPECT_EQ(ctrl.snapshot().length, std::chrono::seconds(45));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("can't save the delay length: ", 0), 0u) << log.lines()[0];
}

TEST_F(DelayRoutes, Status) {
  srv->testMode = true;
  ctrl.arm();
  const auto res = get("/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  const auto j = json::Json::parse(res.body);
  EXPECT_EQ(j["delay"], relay::toJson(ctrl.snapshot()));
  EXPECT_EQ(j["delay"]["state"], "on");
  EXPECT_EQ(j["delay"]["length_s"], 30);
  EXPECT_EQ(j["inputs"], json::Json::array());
  EXPECT_EQ(j["outputs"], json::Json::array());
  EXPECT_EQ(j["storage"], relay::toJson(storage.status()));
  EXPECT_EQ(j["test"], true);
  EXPECT_EQ(get("/status/").status, 404);
}

}  // namespace
}  // namespace lagwell::app
