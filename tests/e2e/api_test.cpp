// The control API of the real program over real sockets: the route matrix
// with every kind of token, bodies at and past the limit, clients that hold
// connections, the feeds, and the refusals while ffmpeg streams through to
// nginx-rtmp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/lagwell_process.h"
#include "platform/fd.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::freePort;
using testing::readFile;
using testing::TempDir;

// A raw loopback connection, for what an HTTP client library won't send.
platform::Fd dial(int port) {
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
// Reads until want appears, the peer closes or the time-out passes.
std::string readUntil(int fd, std::string_view want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads until the server closes the connection (or the time-out passes):
// what came, and whether it was closed.
std::pair<std::string, bool> readToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    return {got, n == 0 || errno == ECONNRESET};
  }
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    lagwell = testing::startLagwell(home, {"-test", "-noopen", "-http", "127.0.0.1:" + std::to_string(httpPort),
                                           "-rtmp", "127.0.0.1:" + std::to_string(rtmpPort)});
    ASSERT_TRUE(eventually([&] { return log().find("Control page: ") != std::string::npos; })) << lagwell->err();
    token = readFile(home / ".config" / "Lagwell" / "token");
    // The view token, as the settings object hands it to OBS.
    const auto s = nlohmann::json::parse(call("GET", "/settings").body);
    const std::string slate = s["slate_url"];
    view = slate.substr(slate.find(':', 5) + std::to_string(httpPort).size() + 2, 24);
  }
  std::string log() const { return readFile(home / ".config" / "Lagwell" / "lagwell.log"); }
  bool logged(const std::string& line) {
    return eventually([&] { return log().find(line) != std::string::npos; }, 5s);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", httpPort);
    c.set_read_timeout(10, 0);
    return c;
  }
  // path after the token; with tok empty the control token is used.
  httplib::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                         std::optional<std::string> tok = std::nullopt) {
    auto c = client();
    const std::string full = "/" + tok.value_or(token) + path;
    httplib::Result r = method == "GET"    ? c.Get(full.c_str())
                        : method == "HEAD" ? c.Head(full.c_str())
                        : method == "PUT"  ? c.Put(full.c_str(), body, "application/json")
                                           : c.Post(full.c_str(), body, "application/json");
    EXPECT_TRUE(r) << method << " " << path;
    return r ? r.value() : httplib::Response{};
  }
  // The first event of a feed, or "" when none came.
  std::string firstEvent(const std::string& path, const std::string& tok, int* status = nullptr) {
    auto c = client();
    std::string got;
    auto r = c.Get(("/" + tok + path).c_str(), [&](const char* data, size_t n) {
      got.append(data, n);
      return got.find("\n\n") == std::string::npos;
    });
    if (status != nullptr) *status = r ? r->status : 0;
    return got;
  }

  TempDir home;
  int httpPort = freePort();
  int rtmpPort = freePort();
  std::unique_ptr<Child> lagwell;
  std::string token, view;
};

TEST_F(Api, RouteMatrix) {
  enum Tok { Control, View, None };
  const struct {
    const char* method;
    const char* path;  // after the token (or the whole path without one)
    Tok tok;
    const char* body;
    int want;
  } routes[] = {
      {"GET", "/", Control, "", 200},
      {"GET", "/status", Control, "", 200},
      {"GET", "/settings", Control, "", 200},
      {"POST", "/encoders", Control, R"({"label": "Main PC"})", 200},
      {"POST", "/encoders/edit", Control, R"({"name": "main-pc", "enhanced": true})", 204},
      {"POST", "/destinations", Control,
       R"({"platform": "custom", "source": {"encoder": "main-pc"}, "server": "rtmp://127.0.0.1:9/live"})", 200},
      {"POST", "/destinations/edit", Control, R"({"id": "custom", "manual": true})", 204},
      {"POST", "/destinations/source", Control, R"({"id": "custom", "source": {"encoder": "main"}})", 204},
      {"GET", "/destinations/custom/key", Control, "", 200},
      {"POST", "/test", Control, R"({"on": false})", 204},
      {"POST", "/output/stop", Control, R"({"id": "custom"})", 409},
      {"POST", "/general", Control, R"({"window_open": false})", 204},
      {"POST", "/open", Control, "", 204},
      {"GET", "/update", Control, "", 200},
      {"POST", "/update", Control, "", 409},
      {"POST", "/update/check", Control, "", 409},
      {"POST", "/handoff", Control, R"({"version": "0.1.1", "pid": 1})", 409},
      {"POST", "/browse", Control, "", 200},
      {"GET", "/skip", Control, "", 204},
      {"GET", "/length/30", Control, "", 204},
      {"POST", "/destinations/remove", Control, R"({"id": "custom"})", 204},
      {"POST", "/encoders/remove", Control, R"({"name": "main-pc"})", 204},
      {"POST", "/reset", Control, "", 200},
      {"GET", "/slate", View, "", 200},
      {"GET", "/overlay", View, "", 200},
      {"GET", "/ping.gif", None, "", 200},
      {"GET", "/fonts/fonts.css", None, "", 200},
      {"GET", "/fonts/outfit-latin.woff2", None, "", 200},
      {"GET", "/fonts/outfit-latin-ext.woff2", None, "", 200},
      {"GET", "/fonts/jetbrainsmono-500-latin.woff2", None, "", 200},
      {"GET", "/fonts/OFL-Outfit.txt", None, "", 200},
      {"GET", "/fonts/OFL-JetBrainsMono.txt", None, "", 200},
  };
  const std::string wrong[] = {token.substr(0, 23), token + "0", token.substr(0, 23) + (token[23] == 'a' ? "b" : "a")};
  for (const auto& r : routes) {
    const std::string what = std::string(r.method) + " " + r.path;
    if (r.tok == None) {
      auto c = client();
      auto direct = c.Get(r.path);
      ASSERT_TRUE(direct) << what;
      EXPECT_EQ(direct->status, r.want) << what;
      auto head = c.Head(r.path);
      ASSERT_TRUE(head) << what;
      EXPECT_EQ(head->status, r.want) << what;
      EXPECT_TRUE(head->body.empty());
      continue;
    }
    const std::string& good = r.tok == Control ? token : view;
    const std::string& other = r.tok == Control ? view : token;
    for (const std::string& bad : {other, wrong[0], wrong[1], wrong[2]}) {
      const auto res = call(r.method, r.path, r.body, bad);
      EXPECT_EQ(res.status, 404) << what << " with token " << bad;
      EXPECT_EQ(res.body, "404 page not found\n") << what;
    }
    const auto res = call(r.method, r.path, r.body, good);
    EXPECT_EQ(res.status, r.want) << what << ": " << res.body;
    if (std::string(r.method) == "GET") {
      const auto head = call("HEAD", r.path, "", good);
      EXPECT_EQ(head.status, r.want) << "HEAD " << r.path;
      EXPECT_TRUE(head.body.empty());
      const auto put = call("PUT", r.path, "{}", good);
      EXPECT_EQ(put.status, 405) << "PUT " << r.path;
      EXPECT_NE(put.get_header_value("Allow").find("GET"), std::string::npos) << "PUT " << r.path;
    }
  }
  EXPECT_EQ(call("GET", "/", "", token).get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call("GET", "/overlay", "", view).get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Nothing else under /fonts/ is served, and unknown paths look like wrong tokens.
  auto c = client();
  for (const char* path : {"/fonts/", "/fonts/nope.woff2", "/fonts/../fonts/fonts.css", "/nothing"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  // Fonts revalidate by their tag and serve ranges.
  auto font = c.Get("/fonts/fonts.css");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->get_header_value("Cache-Control"), "public, max-age=604800");
  EXPECT_EQ(font->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(font->body.find("http"), std::string::npos) << "nothing from another site";
  auto again = c.Get("/fonts/fonts.css", {{"If-None-Match", font->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  auto part = c.Get("/fonts/fonts.css", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, font->body.substr(0, 10));

  // Feeds: each on its own token only.
  int status = 0;
  EXPECT_EQ(firstEvent("/state", token, &status), "404 page not found\n");
  EXPECT_EQ(firstEvent("/events", view, &status), "404 page not found\n");
  EXPECT_EQ(firstEvent("/state", view, &status).rfind("data: {\"state\":\"off\"", 0), 0u);
}

TEST_F(Api, FeedsSendAFullDocumentAtOnceAndOnlyChanges) {
  auto c = client();
  std::string got;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto r = c.Get(("/" + token + "/events").c_str(), [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      got.append(data, n);
      return !stop.load();
    });
  });
  auto text = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  ASSERT_TRUE(eventually([&] { return text().find("\n\n") != std::string::npos; }, 5s));
  const std::string first = text();
  EXPECT_EQ(first,
            "data: {\"delay\":{\"state\":\"off\",\"length_s\":30.0,\"delay_s\":0.0,\"left_s\":0.0},\"inputs\":[],"
            "\"outputs\":[],\"test\":false,\"version\":\"dev\",\"off_mode\":\"cut\",\"settings_rev\":1}\n\n");
  // Nothing changes for a while: nothing more is sent.
  EXPECT_FALSE(eventually([&] { return text() != first; }, 1500ms));
  // A command shows at once.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(call("GET", "/on").status, 204);
  ASSERT_TRUE(eventually([&] { return text().size() > first.size(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms) << "a controller change does not wait for the tick";
  EXPECT_NE(text().find("\"state\":\"on\""), std::string::npos);
  stop = true;
  ASSERT_EQ(call("GET", "/skip").status, 204);  // a write that lets the reader stop
  reader.join();
}

TEST_F(Api, BodiesAndConnections) {
  // A command needs no body at all, not even a length.
  {
    auto fd = dial(httpPort);
    ASSERT_TRUE(sendAll(fd.get(), "POST /" + token + "/browse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto before = std::chrono::steady_clock::now();
    const auto got = readUntil(fd.get(), "}\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "no wait for a body that never comes";
    // A route that reads a body answers "Bad request" without one.
    ASSERT_TRUE(sendAll(fd.get(), "POST /" + token + "/encoders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto bad = readUntil(fd.get(), "Bad request\n");
    EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
  }
  // 4096 bytes are read; 4097 are refused even as valid JSON, and logged.
  const std::string label = R"({"label": "Big"})";
  const std::string fits = label + std::string(4096 - label.size(), ' ');
  EXPECT_EQ(call("POST", "/encoders", fits).status, 200);
  const auto over = call("POST", "/encoders", label + std::string(4097 - label.size(), ' '));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "Bad request\n");
  EXPECT_TRUE(logged("page: /encoders refused (400): Bad request"));

  // A chunked upload is cut off at the limit, and a wrong token is answered
  // before any of it is read.
  const auto rssKB = [&] {
    const auto status = readFile("/proc/" + std::to_string(lagwell->pid()) + "/status");
    return std::stol(status.substr(status.find("VmRSS:") + 6));
  };
  const long before = rssKB();
  for (const std::string& path :
       {"/" + token + "/encoders", "/" + view + "/encoders", std::string("/nothing/at/all")}) {
    auto fd = dial(httpPort);
    ASSERT_TRUE(sendAll(fd.get(), "POST " + path +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    size_t sent = 0;
    while (sent < 64 && sendAll(fd.get(), chunk)) sent++;
    EXPECT_LT(sent, 64u) << path << ": the server stops reading";
    const auto got = readUntil(fd.get(), "\n\n");
    EXPECT_TRUE(got.rfind("HTTP/1.1 400", 0) == 0 || got.rfind("HTTP/1.1 404", 0) == 0)
        << path << ": " << got.substr(0, 80);
  }
  // The process never took the uploads in: up to 192 MiB were offered, and
  // reading any one of them whole would add 64. (A sanitizer build keeps
  // freed buffers around for a while, so the bound leaves room for that.)
  EXPECT_LT(rssKB() - before, 100 * 1024) << "kB resident growth";
}

// A body that announces itself larger than the API reads, or one sent with
// a wrong token or to no route, is answered before any of it is read, and
// its connection closed: a gigabyte costs the process nothing.
TEST_F(Api, BodiesAreAnsweredBeforeTheyAreRead) {
  const auto rssKB = [&] {
    const auto status = readFile("/proc/" + std::to_string(lagwell->pid()) + "/status");
    return std::stol(status.substr(status.find("VmRSS:") + 6));
  };
  const long before = rssKB();
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"POST /" + token + "/encoders", "HTTP/1.1 400"}, {"POST /" + view + "/encoders", "HTTP/1.1 404"},
      {"PUT /nothing/at/all", "HTTP/1.1 404"},          {"GET /" + token + "/skip", "HTTP/1.1 204"},
      {"POST /" + token + "/browse", "HTTP/1.1 200"},
  };
  const std::string part(1 << 20, 'a');
  for (const auto& c : cases) {
    auto fd = dial(httpPort);
    ASSERT_TRUE(sendAll(fd.get(), c.request + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                              "Content-Length: 1000000000\r\n\r\n"));
    // The client goes on sending, as a browser would.
    std::thread pusher([fd = fd.get(), &part] {
      for (int i = 0; i < 100 && sendAll(fd, part); ++i) {
      }
    });
    const auto [got, closed] = readToEnd(fd.get());
    ::shutdown(fd.get(), SHUT_RDWR);
    pusher.join();
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << ": " << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.request;
    EXPECT_TRUE(closed) << c.request << ": the server ends the connection";
  }
  // A request line that never ends is cut off, not gathered.
  {
    auto fd = dial(httpPort);
    std::thread pusher([fd = fd.get(), &part] {
      for (int i = 0; i < 100 && sendAll(fd, i == 0 ? "GET /" + part : part); ++i) {
      }
    });
    const auto [got, closed] = readToEnd(fd.get());
    ::shutdown(fd.get(), SHUT_RDWR);
    pusher.join();
    EXPECT_TRUE(closed) << got.substr(0, 80);
  }
  EXPECT_LT(rssKB() - before, 50 * 1024) << "kB resident growth";
  // And the server still answers.
  EXPECT_EQ(call("GET", "/skip").status, 204);
}

// Clients that trickle requests in get their 10 s for the whole request, not
// per byte; while they trickle, a command gets through at once, and the open
// feeds stay.
TEST_F(Api, TricklingClientsAreCutOffAndNeverLockOutACommand) {
  std::vector<platform::Fd> feeds;
  for (int i = 0; i < 10; i++) {
    feeds.push_back(dial(httpPort));
    sendAll(feeds.back().get(), "GET /" + token + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(readUntil(feeds.back().get(), "}\n\n").find("data: {"), std::string::npos);
  }
  // More than the 512 threads a connection each once allowed.
  std::vector<platform::Fd> slow;
  for (int i = 0; i < 600; i++) {
    slow.push_back(dial(httpPort));
    ASSERT_TRUE(slow.back().valid());
  }
  const std::string line = "GET /" + token + "/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  size_t open = slow.size();
  for (size_t byte = 0; byte < line.size() && open > 0; ++byte) {
    open = 0;
    for (auto& fd : slow) {
      if (fd.valid() && !sendAll(fd.get(), line.substr(byte, 1))) fd.reset();
      open += fd.valid();
    }
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(call("GET", "/skip").status, 204);
    // Generous for sanitizer builds: a starved command waits for good.
    EXPECT_LT(std::chrono::steady_clock::now() - t, 5s) << "a command waits for no trickling client";
    if (std::chrono::steady_clock::now() - start > 14s) break;
    std::this_thread::sleep_for(1s);
  }
  // None of them got its request in: each was cut off after 10 s, or before
  // to make room.
  for (auto& fd : slow) {
    if (!fd.valid()) continue;
    const auto [got, closed] = readToEnd(fd.get());
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 80);
  }
  // The feeds were never dropped: a change still reaches every one.
  ASSERT_EQ(call("GET", "/on").status, 204);
  for (auto& f : feeds) EXPECT_NE(readUntil(f.get(), "\"state\":\"on\"").find("\"state\":\"on\""), std::string::npos);
}

TEST_F(Api, HeldConnectionsNeverStarveACommand) {
  // 200 clients that send half a request line and wait, and 40 open feeds,
  // half on each token (each keeps fewer than that).
  std::vector<platform::Fd> slow;
  for (int i = 0; i < 200; i++) {
    slow.push_back(dial(httpPort));
    ASSERT_TRUE(slow.back().valid());
    sendAll(slow.back().get(), "GET /" + token.substr(0, 10));
  }
  std::vector<platform::Fd> feeds;
  for (int i = 0; i < 40; i++) {
    feeds.push_back(dial(httpPort));
    const std::string feed = i % 2 == 0 ? token + "/events" : view + "/state";
    sendAll(feeds.back().get(), "GET /" + feed + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (auto& f : feeds) {
    const auto got = readUntil(f.get(), "}\n\n");
    ASSERT_NE(got.find("data: {"), std::string::npos) << "[" << got << "]" << feeds.size();
  }
  for (int i = 0; i < 5; i++) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call("GET", "/skip").status, 204);
    const auto took = std::chrono::steady_clock::now() - before;
    // Generous for slow sanitizer builds; a starved pool takes seconds.
    EXPECT_LT(took, 1s) << "skip took " << std::chrono::duration<double, std::milli>(took).count() << " ms";
  }
}

// A flood of feeds on the view token, which every OBS page carries in its
// address: the oldest make room for the newest, the log says so once, and the
// control token's commands and feed go on as before.
TEST_F(Api, FeedsOnTheViewTokenNeverLockOutTheControlToken) {
  const auto descriptors = [&] {
    const std::filesystem::path fds = "/proc/" + std::to_string(lagwell->pid()) + "/fd";
    return std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator());
  };
  const auto before = descriptors();
  auto own = dial(httpPort);
  sendAll(own.get(), "GET /" + token + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(readUntil(own.get(), "}\n\n").find("data: {"), std::string::npos);
  // More than the 512 connections a listener takes.
  std::vector<platform::Fd> feeds;
  for (int i = 0; i < 600; i++) {
    feeds.push_back(dial(httpPort));
    ASSERT_TRUE(feeds.back().valid());
    sendAll(feeds.back().get(), "GET /" + view + "/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Each was answered (and seated) or closed.
  for (auto& f : feeds) readUntil(f.get(), "}\n\n");
  for (int i = 0; i < 20; i++) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call("GET", i % 2 == 0 ? "/skip" : "/length/30").status, 204);
    // Generous for slow sanitizer builds; a locked-out command never comes back.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "command " << i;
  }
  // A change reaches the feeds that kept their seats; the rest were closed.
  ASSERT_EQ(call("GET", "/on").status, 204);
  EXPECT_NE(readUntil(own.get(), "\"state\":\"on\"").find("\"state\":\"on\""), std::string::npos);
  size_t open = 0;
  for (auto& f : feeds) open += readUntil(f.get(), "\"state\":\"on\"").find("\"state\":\"on\"") != std::string::npos;
  EXPECT_EQ(open, 32u);
  const std::string full = "http: 32 feeds are open on the view token: the oldest ends for each new one";
  ASSERT_TRUE(logged(full));
  const std::string text = log();
  EXPECT_EQ(text.find(full), text.rfind(full)) << "logged once, not once per feed closed";
  EXPECT_EQ(text.find("on the control token"), std::string::npos);
  // Clients that leave free their connections at the next tick, not at the
  // next keep-alive 15 s on.
  feeds.clear();
  own.reset();
  EXPECT_TRUE(eventually([&] { return descriptors() <= before; }, 3s))
      << descriptors() << " open, " << before << " before";
}

// Only this computer's own names are answered: a page of another site that
// points its name at 127.0.0.1 sends that name. What OBS, the dock, browsers
// and stream decks send goes through.
TEST_F(Api, OnlyThisComputersNamesAreAnswered) {
  const std::string port = std::to_string(httpPort);
  const struct {
    std::string headers;  // the Host lines
    bool ok;
  } cases[] = {
      {"Host: 127.0.0.1:" + port, true},
      {"Host: localhost:" + port, true},
      {"Host: lagwell.localhost:" + port, true},
      {"Host: Lagwell.LOCALHOST:" + port, true},
      {"Host: [::1]:" + port, true},
      {"Host: 127.0.0.1", true},
      {"Host: lagwell.localhost", true},
      {"Host: evil.example", false},
      {"Host: evil.example:" + port, false},
      {"Host: lagwell.localhost.evil.example:" + port, false},
      {"Host: 127.0.0.1:" + std::to_string(httpPort + 1), false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example", false},
      {"", false},
  };
  const auto get = [&](const std::string& path, const std::string& headers) {
    auto fd = dial(httpPort);
    sendAll(fd.get(),
            "GET " + path + " HTTP/1.1\r\n" + headers + (headers.empty() ? "" : "\r\n") + "Connection: close\r\n\r\n");
    return readToEnd(fd.get()).first;
  };
  for (const auto& c : cases) {
    for (const std::string& path : {"/" + token + "/length/45", "/" + view + "/overlay", std::string("/ping.gif")}) {
      const std::string got = get(path, c.headers);
      const std::string what = "[" + c.headers + "] " + path;
      if (c.ok) {
        EXPECT_TRUE(got.rfind("HTTP/1.1 204", 0) == 0 || got.rfind("HTTP/1.1 200", 0) == 0) << what << ": " << got;
        continue;
      }
      EXPECT_EQ(got.rfind("HTTP/1.1 421", 0), 0u) << what << ": " << got.substr(0, 80);
      EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << what;
      EXPECT_TRUE(
          got.ends_with("\r\n\r\nLagwell answers only at this computer's own address, like "
                        "http://lagwell.localhost:" +
                        port + "/\n"))
          << what << ": " << got;
    }
  }
  // A body sent with a wrong name is not read, nor taken for the next request.
  {
    auto fd = dial(httpPort);
    sendAll(fd.get(), "POST /" + token +
                          "/general HTTP/1.1\r\nHost: evil.example\r\n"
                          "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n" +
                          std::string(1000, ' '));
    const auto [got, closed] = readToEnd(fd.get());
    EXPECT_EQ(got.rfind("HTTP/1.1 421", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  // The refused ones changed nothing.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/status").body)["delay"]["length_s"], 45);
  ASSERT_EQ(call("GET", "/length/30").status, 204);
  for (const auto& c : cases) {
    if (!c.ok) get("/" + token + "/length/60", c.headers);
  }
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/status").body)["delay"]["length_s"], 30);

  // Bodies are read only as JSON; a command without one needs no type.
  const auto post = [&](const std::string& path, const std::string& type, const std::string& body) {
    auto c = client();
    auto r = type.empty() ? c.Post(("/" + token + path).c_str()) : c.Post(("/" + token + path).c_str(), body, type);
    return r ? r->status : 0;
  };
  EXPECT_EQ(post("/general", "text/plain", R"({"off_mode": "catchup"})"), 415);
  EXPECT_EQ(post("/general", "application/x-www-form-urlencoded", "off_mode=catchup"), 415);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/settings").body)["general"]["off_mode"], "cut");
  EXPECT_EQ(post("/general", "application/json; charset=utf-8", R"({"off_mode": "catchup"})"), 204);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/settings").body)["general"]["off_mode"], "catchup");
  EXPECT_EQ(post("/open", "", ""), 204);
  EXPECT_TRUE(logged("page: /general refused (415): Send the body as application/json"));
}

TEST_F(Api, QuitEndsTheProcessWhenNothingIsLive) {
  const auto res = call("POST", "/quit");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(lagwell->wait(5s), 0);
}

// With ffmpeg publishing through Lagwell to nginx-rtmp.
class ApiLive : public Api {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("ffmpeg") || !testing::haveProgram("nginx")) {
      GTEST_SKIP() << "needs ffmpeg and nginx with the RTMP module";
    }
    Api::SetUp();
  }
  std::unique_ptr<Child> publish(const std::string& path) {
    return std::make_unique<Child>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                                 testing::sampleFlv().string(), "-c", "copy", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/" + path},
        home.path());
  }
  nlohmann::json status() {
    const auto r = call("GET", "/status");
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  std::string outputState(const std::string& dest) {
    const auto s = status();
    for (const auto& o : s["outputs"]) {
      if (o["destination"] == dest) return o["state"];
    }
    return "";
  }
  std::string outputInput(const std::string& dest) {
    const auto s = status();
    for (const auto& o : s["outputs"]) {
      if (o["destination"] == dest && o["state"] == "sending") return o["input"];
    }
    return "";
  }
  void expectRefused(const std::string& path, const std::string& body, int code, const std::string& text) {
    const auto res = call("POST", path, body);
    EXPECT_EQ(res.status, code) << path << ": " << res.body;
    EXPECT_EQ(res.body, text + "\n") << path;
    EXPECT_TRUE(logged(fmt::format("page: {} refused ({}): {}", path, code, text))) << path;
  }
};

TEST_F(ApiLive, RefusalsWhileSendingAndOutputControl) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "nginx");
  ASSERT_EQ(call("POST", "/encoders", R"({"label": "Cam"})").status, 200);
  ASSERT_EQ(call("POST", "/encoders", R"({"label": "Cam 2"})").status, 200);
  const auto added =
      call("POST", "/destinations",
           R"({"platform": "custom", "source": {"encoder": "cam"}, "manual": false, "server": "rtmp://127.0.0.1:)" +
               std::to_string(nginx.port) + R"(/live"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = nlohmann::json::parse(added.body)["id"];

  auto obs = publish("cam/key-one");
  ASSERT_TRUE(eventually([&] { return outputState(id) == "sending"; }, 20s)) << log() << status().dump();
  const std::string idBody = R"({"id": ")" + id + R"("})";

  expectRefused("/encoders/remove", R"({"name": "cam"})", 409, "OBS sends on this encoder now: stop it in OBS first.");
  expectRefused("/destinations/edit", R"({"id": ")" + id + R"(", "server": "rtmp://127.0.0.1:9/x"})", 409,
                "It is sending: stop it first.");
  expectRefused("/destinations/edit", R"({"id": ")" + id + R"(", "key": "k"})", 409, "It is sending: stop it first.");
  EXPECT_EQ(call("POST", "/destinations/edit", R"({"id": ")" + id + R"(", "manual": false})").status, 204);
  expectRefused("/test", R"({"on": true})", 409, "Stop streaming in OBS first: test mode is picked when OBS connects.");
  expectRefused("/general", R"({"ram_cap_mb": 1024})", 409,
                "Locked while you're live. Change this after you end the stream.");
  EXPECT_EQ(call("POST", "/general", R"({"off_mode": "catchup"})").status, 204);
  expectRefused("/reset", "", 409, "Turn the delay off and end the stream first.");
  expectRefused("/quit", "", 409, "Stop streaming in OBS first: closing Lagwell now would end your stream.");
  expectRefused("/update", "", 409, "Not now: turn the delay off and end the stream first.");
  const auto remove = call("POST", "/destinations/remove", idBody);
  EXPECT_EQ(remove.status, 409) << remove.body;
  EXPECT_NE(remove.body.find("is sending: stop it first"), std::string::npos) << remove.body;
  // A refused GET is not logged.
  EXPECT_EQ(call("GET", "/catchup").status, 409);

  // Stop and start the real output.
  EXPECT_EQ(call("POST", "/output/stop", idBody).status, 204);
  EXPECT_TRUE(eventually([&] { return outputState(id) == "stopped"; }, 10s)) << status().dump();
  EXPECT_EQ(call("POST", "/output/start", idBody).status, 204);
  EXPECT_TRUE(eventually([&] { return outputState(id) == "sending"; }, 20s)) << status().dump();

  // Move the running output to another encoder's input.
  auto obs2 = publish("cam-2/key-two");
  ASSERT_TRUE(eventually([&] { return status()["inputs"].size() == 2; }, 20s)) << log();
  EXPECT_EQ(call("POST", "/destinations/source", R"({"id": ")" + id + R"(", "source": {"encoder": "cam-2"}})").status,
            204);
  EXPECT_TRUE(eventually([&] { return outputInput(id) == "cam-2"; }, 30s)) << status().dump() << log();
  EXPECT_TRUE(logged(id + ": now takes cam-2"));
  // The first encoder still has OBS on it.
  expectRefused("/encoders/remove", R"({"name": "cam"})", 409, "OBS sends on this encoder now: stop it in OBS first.");

  // The feed carries the live picture.
  const auto ev = firstEvent("/events", token);
  const auto doc = nlohmann::json::parse(ev.substr(6));
  EXPECT_EQ(doc["inputs"].size(), 2u);
  ASSERT_FALSE(doc["outputs"].empty());
  EXPECT_GT(doc["inputs"][0]["in_mbps"].get<double>(), 0);
  EXPECT_FALSE(doc["inputs"][0].contains("live_s"));
  EXPECT_FALSE(doc["outputs"][0].contains("out_packets"));

  obs.reset();
  obs2.reset();
  ASSERT_TRUE(eventually([&] { return status()["outputs"].empty() && status()["inputs"].empty(); }, 30s)) << log();
  EXPECT_TRUE(std::filesystem::exists(nginx.recordDir / "key-one.flv")) << nginx.errorLog();
  EXPECT_TRUE(std::filesystem::exists(nginx.recordDir / "key-two.flv")) << "the moved output sends the new input";
}

}  // namespace
}  // namespace lagwell
