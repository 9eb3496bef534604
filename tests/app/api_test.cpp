// The control routes through the whole table, offline: the settings store,
// controller and server are real, with no OBS connection.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "app/embedded.h"
#include "app/http.h"
#include "app_fixture.h"
#include "support/child.h"
#include "support/support.h"

namespace lagwell::app {
namespace {

using namespace std::chrono_literals;

class Api : public Wired {
 protected:
  httplib::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = "/" + app.token + path;
    req.body = body;
    httplib::Response res;
    api.serve(req, res);
    return res;
  }
  httplib::Response post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }
  httplib::Response get(const std::string& path) { return call("GET", path); }
  static json::Json body(const httplib::Response& res) { return json::Json::parse(res.body); }
  void expectError(const httplib::Response& res, int code, const std::string& text) {
    EXPECT_EQ(res.status, code) << res.body;
    EXPECT_EQ(res.body, text + "\n");
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }

  ControlApi api{app};
};

TEST_F(Api, Encoders) {
  testing::LogCapture log;
  auto res = post("/encoders", R"({"LABEL": "Main PC"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res), json::Json::parse(R"({"name":"main-pc","label":"Main PC"})"));
  EXPECT_TRUE(log.contains("encoder \"main-pc\" added"));

  expectError(post("/encoders", R"({"label": "!!"})"), 400,
              "give the encoder a name with letters or numbers, e.g. \"high quality\"");
  expectError(post("/encoders", R"({"label": 5})"), 400, "Bad request");
  EXPECT_TRUE(log.contains("page: /encoders refused (400): Bad request"));

  EXPECT_EQ(post("/encoders/edit", R"({"name": "main-pc", "enhanced": true, "vertical": true})").status, 204);
  EXPECT_TRUE(store->encoders().back().vertical);
  expectError(post("/encoders/edit", R"({"name": "nope"})"), 400, "no encoder \"nope\"");

  EXPECT_EQ(post("/encoders/remove", R"({"name": "main-pc"})").status, 204);
  expectError(post("/encoders/remove", R"({"name": "main-pc"})"), 400, "no encoder \"main-pc\"");
}

TEST_F(Api, Destinations) {
  testing::LogCapture log;
  auto res = post("/destinations", R"({"platform": "custom", "source": {"encoder": "main"},
                                       "server": "rtmp://127.0.0.1:1/live", "key": "secret key"})");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = body(res)["id"];
  EXPECT_TRUE(log.contains(id + ": added, takes main")) << "not live: nothing to launch, nothing logged about it";

  res = get("/destinations/" + id + "/key");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(body(res), json::Json({{"key", "secret key"}}));
  expectError(get("/destinations/nope/key"), 404, "no destination \"nope\"");

  EXPECT_EQ(post("/destinations/edit", R"({"id": ")" + id + R"(", "key": "other", "manual": true})").status, 204);
  EXPECT_EQ(body(get("/destinations/" + id + "/key"))["key"], "other");
  expectError(post("/destinations/edit", R"({"id": "nope", "manual": true})"), 400, "no destination \"nope\"");

  ASSERT_EQ(post("/encoders", R"({"label": "Laptop"})").status, 200);
  EXPECT_EQ(post("/destinations/source", R"({"id": ")" + id + R"(", "source": {"encoder": "laptop"}})").status, 204);
  EXPECT_TRUE(log.contains(id + ": now takes laptop"));
  expectError(
      post("/destinations/source", R"({"id": ")" + id + R"(", "source": {"encoder": "laptop", "pick": "vertical"}})"),
      400, "laptop has no vertical canvas");

  EXPECT_EQ(post("/destinations/remove", R"({"id": ")" + id + R"("})").status, 204);
  EXPECT_TRUE(log.contains(id + ": removed"));
  expectError(post("/destinations/remove", R"({"id": ")" + id + R"("})"), 400, "no destination \"" + id + "\"");
}

TEST_F(Api, SettingsObject) {
  app.rtmp = "rtmp://lagwell.localhost";
  app.base = "http://lagwell.localhost:8090";
  const auto j = body(get("/settings"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"encoders", "destinations", "seen", "test", "rtmp", "record_folder",
                                            "general", "slate_url", "dock_url", "script_path", "limits", "platforms"}));
  EXPECT_EQ(j["rtmp"], "rtmp://lagwell.localhost");
  EXPECT_EQ(j["slate_url"], "http://lagwell.localhost:8090/" + app.view + "/slate");
  EXPECT_EQ(j["general"]["ram_cap_mb"], 768);
  EXPECT_EQ(j["record_folder"], (dir / "videos" / "Lagwell").string());
  // The page takes its bounds and its platform picker from here.
  EXPECT_EQ(j["limits"], json::Json::parse(R"({"delay_s": {"min": 5, "max": 600},
                                               "ram_slider_mb": {"min": 128, "max": 4096, "step": 128}})"));
  std::vector<std::string> ids;
  for (const auto& p : j["platforms"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"twitch", "youtube", "shorts", "tiktok", "kick", "record", "custom"}));
  EXPECT_EQ(j["platforms"][0],
            json::Json::parse(R"({"id": "twitch", "name": "Twitch", "server": "rtmp://live.twitch.tv/app"})"));
  EXPECT_EQ(j["platforms"][6], json::Json::parse(R"({"id": "custom", "name": "Other server", "server": ""})"));
}

TEST_F(Api, StorageOptionsLockedWhileTheDelayIsOn) {
  ctrl.arm();
  for (const char* b : {R"({"ram_cap_mb": 1024})", R"({"drive_only": true})", R"({"buffer_folder": "/tmp/x"})"}) {
    expectError(post("/general", b), 409, "Locked while you're live. Change this after you end the stream.");
  }
  EXPECT_EQ(store->general().ramCapMB, 768);
  EXPECT_EQ(post("/general", R"({"window_open": true, "off_mode": "catchup", "ram_cap_mb": null})").status, 204);
  EXPECT_TRUE(store->general().windowOpen);
  ctrl.skip();
  EXPECT_EQ(post("/general", R"({"ram_cap_mb": 1024, "drive_only": true})").status, 204);
  EXPECT_EQ(storage.status().ramCap, 1024LL << 20) << "applied to the buffer storage";
  expectError(post("/general", R"({"off_mode": "later"})"), 400, "off mode must be cut, catchup or speedup");
}

TEST_F(Api, Reset) {
  ctrl.arm();
  expectError(post("/reset"), 409, "Turn the delay off and end the stream first.");
  ctrl.skip();
  ASSERT_EQ(post("/encoders", R"({"label": "Laptop"})").status, 200);
  ctrl.setLength(90s);
  testing::LogCapture log;
  const auto res = post("/reset");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string backup = body(res)["backup"];
  EXPECT_EQ(backup.rfind("settings", 0), 0u) << backup;
  EXPECT_TRUE(std::filesystem::exists(dir / backup));
  EXPECT_EQ(ctrl.snapshot().length, 30s);
  EXPECT_FALSE(store->hasEncoder("laptop"));
  EXPECT_TRUE(log.contains("settings reset, old ones kept in " + (dir / backup).string()));
}

TEST_F(Api, TestSwitchAndOutputs) {
  testing::LogCapture log;
  EXPECT_EQ(post("/test", R"({"on": true})").status, 204);
  EXPECT_TRUE(srv->testMode.load());
  EXPECT_TRUE(log.contains("test mode on: nothing is sent to platforms"));
  EXPECT_EQ(post("/test", R"({"on": false})").status, 204);
  EXPECT_TRUE(log.contains("test mode off"));
  expectError(post("/test", R"({"on": "yes"})"), 400, "Bad request");

  const auto id = body(post("/destinations", R"({"platform": "custom", "source": {"encoder": "main"},
                                                  "server": "rtmp://127.0.0.1:1/live"})"))["id"]
                      .get<std::string>();
  const std::string idBody = R"({"id": ")" + id + R"("})";
  expectError(post("/output/stop", idBody), 409, "it isn't sending");
  expectError(post("/output/start", idBody), 409, "start streaming in OBS first");
  expectError(post("/output/start", R"({"id": "nope"})"), 409, "no destination \"nope\"");
  expectError(post("/output/pause", idBody), 404, "404 page not found");
  expectError(post("/output/pause", "{"), 400, "Bad request");
  EXPECT_TRUE(log.contains("page: /output/stop refused (409): it isn't sending"));
}

TEST_F(Api, UpdateRoutesOfADevBuild) {
  auto res = get("/update");
  ASSERT_EQ(res.status, 200);
  const auto s = body(res);
  EXPECT_EQ(s["version"], "dev");
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["failed"], "");
  EXPECT_EQ(s["updated"], false);
  EXPECT_EQ(s["page"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_FALSE(s.contains("available"));

  expectError(post("/update/check"), 409, "This is a dev build: it doesn't update.");
  expectError(post("/update"), 409, "Not in a test run.");
  app.testRun = false;
  expectError(post("/update"), 500, "Update failed, kept dev: no update to install");
  ctrl.arm();
  expectError(post("/update"), 409, "Not now: turn the delay off and end the stream first.");
  expectError(post("/handoff", R"({"version": "0.1.1", "pid": 42})"), 409, "Not expecting a new copy.");
  expectError(post("/handoff", R"({"version": 1})"), 400, "Bad request");
}

TEST_F(Api, OneFolderDialogAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> open{false};
  dialog = [&] {
    open = true;
    released.wait();
    return std::string("/media/fast drive");
  };
  auto first = std::async(std::launch::async, [&] { return post("/browse"); });
  ASSERT_TRUE(testing::eventually([&] { return open.load(); }, 5s));
  expectError(post("/browse"), 409, "A folder picker is already open.");
  release.set_value();
  const auto res = first.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), json::Json({{"path", "/media/fast drive"}}));
  dialog = [] { return std::string(); };
  EXPECT_EQ(body(post("/browse")), json::Json({{"path", ""}})) << "cancelled";
}

TEST_F(Api, DriveTest) {
  ASSERT_EQ(post("/general", json::Json({{"buffer_folder", (dir / "fresh" / "buffer").string()}}).dump()).status, 204);
  const auto res = post("/drive/test");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto r = body(res);
  EXPECT_GT(r["write_mbps"].get<double>(), 0);
  EXPECT_GT(r["free_gb"].get<double>(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "fresh" / "buffer")) << "the scratch file is removed";
}

// The dashboard is a page with its modules and style sheets beside it: every
// one the page or a module names is served below the control token, and
// asked again at every load so that none outlives an update.
TEST_F(Api, DashboardModulesAndStyleSheets) {
  const EmbeddedFile* page = webFile("dashboard.html");
  ASSERT_NE(page, nullptr);
  std::set<std::string> named;
  const std::regex ref(R"re((?:href|src)="(dashboard/[\w.]+)"|from '\./([\w.]+)')re");
  const auto collect = [&](std::string_view text) {
    for (std::cregex_iterator it(text.data(), text.data() + text.size(), ref), end; it != end; ++it) {
      named.insert((*it)[1].matched ? (*it)[1].str() : "dashboard/" + (*it)[2].str());
    }
  };
  collect(page->bytes);
  for (const EmbeddedFile* f : webFolder("dashboard")) collect(f->bytes);
  ASSERT_TRUE(named.contains("dashboard/main.js"));
  ASSERT_TRUE(named.contains("dashboard/state.js")) << "imports are followed";

  const auto fetch = [&](const std::string& token, const std::string& name, const std::string& tag) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/" + token + "/" + name;
    if (!tag.empty()) req.headers.emplace("If-None-Match", tag);
    httplib::Response res;
    api.serve(req, res);
    return res;
  };
  for (const auto& name : named) {
    const auto res = fetch(app.token, name, "");
    ASSERT_EQ(res.status, 200) << name;
    EXPECT_EQ(res.get_header_value("Content-Type"),
              name.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8")
        << name;
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-cache") << name;
    const std::string tag = res.get_header_value("ETag");
    ASSERT_FALSE(tag.empty()) << name;
    EXPECT_EQ(fetch(app.token, name, tag).status, 304) << name;
    EXPECT_EQ(fetch(app.token, name, "W/" + tag).status, 304) << name;
    EXPECT_EQ(fetch(app.token, name, "\"from-before-an-update\"").status, 200) << name;
    EXPECT_EQ(fetch(app.view, name, "").status, 404) << name << " with the view token";
  }
}

// The page tests' handle is on the page, and served, only in a test run.
TEST_F(Api, PageTestsHandleOnlyInATestRun) {
  const std::string module = "<script type=\"module\" src=\"dashboard/debug.js\"></script>";
  for (const bool testRun : {true, false}) {
    app.testRun = testRun;
    const auto page = get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(module) != std::string::npos, testRun) << "test run " << testRun;
    EXPECT_LT(page.body.find("dashboard/main.js"), page.body.size());
    EXPECT_EQ(get("/dashboard/debug.js").status, testRun ? 200 : 404) << "test run " << testRun;
  }
}

}  // namespace
}  // namespace lagwell::app
