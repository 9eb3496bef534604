#include "rtmp/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>

#include "rtmp/loopback.h"
#include "support/release_server.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::rtmp {
namespace {

using namespace std::chrono_literals;
using testing::nextCommand;
using testing::obj;
using testing::PlatformScript;
using testing::reply;
using testing::ScriptedServer;

Url url(const std::string& text) {
  auto u = parseUrl(text);
  EXPECT_TRUE(u.ok()) << text;
  return u.ok() ? *u : Url{};
}

TEST(Client, UrlPieces) {
  const struct {
    const char* url;
    const char* address;
    const char* tcUrl;
    const char* app;
    const char* key;
  } cases[] = {
      {"rtmp://live.example.com/live2#KEY", "live.example.com:1935", "rtmp://live.example.com/live2", "live2", "KEY"},
      {"rtmps://live.example.com/app#k?x=1", "live.example.com:443", "rtmps://live.example.com/app", "app", "k?x=1"},
      {"rtmp://user:pw@h:1936/a/b?q=1#k", "h:1936", "rtmp://h:1936/a/b?q=1", "a/b?q=1", "k"},
      {"rtmp://[::1]/app#k", "[::1]:1935", "rtmp://[::1]/app", "app", "k"},
      {"rtmps://[::1]:8443/app#k", "[::1]:8443", "rtmps://[::1]:8443/app", "app", "k"},
  };
  for (const auto& c : cases) {
    Url u = url(c.url);
    EXPECT_EQ(dialAddress(u), c.address) << c.url;
    UrlParts p = splitURL(u);
    EXPECT_EQ(p.tcUrl, c.tcUrl) << c.url;
    EXPECT_EQ(p.app, c.app) << c.url;
    EXPECT_EQ(p.key, c.key) << c.url;
  }
}

TEST(Client, RefusesOtherSchemes) {
  Client c;
  c.url = url("http://127.0.0.1/app#k");
  auto st = c.initialize(Context::withTimeoutForTest(1s));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unsupported scheme: http");
}

TEST(Client, PublishesAndUnpublishes) {
  PlatformScript platform;
  ScriptedServer server([&](int, MessageReadWriter& rw, Conn&) { platform.run(rw); });
  Client c;
  c.url = url(fmt::format("rtmp://127.0.0.1:{}/live2#KEY", server.port));
  EXPECT_TRUE(c.unpublish().ok());  // nothing published yet: nothing sent
  auto st = c.initialize(Context::withTimeoutForTest(5s));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(c.publishedKeyForTest(), "KEY");
  ASSERT_TRUE(c.unpublish().ok());
  c.conn()->close();
  ASSERT_TRUE(lagwell::testing::eventually([&] { return platform.names().size() == 7; }));
  EXPECT_EQ(platform.names(), (std::vector<std::string>{"connect", "releaseStream", "FCPublish", "createStream",
                                                        "publish", "FCUnpublish", "deleteStream"}));
  std::lock_guard lock(platform.mu);
  const auto& connect = platform.seen[0];
  EXPECT_EQ(*connect.arguments[0].get("app"), amf0::Value("live2"));
  EXPECT_EQ(*connect.arguments[0].get("tcUrl"), amf0::Value(fmt::format("rtmp://127.0.0.1:{}/live2", server.port)));
  EXPECT_EQ(*connect.arguments[0].get("flashVer"), amf0::Value("LNX 9,0,124,2"));
  const auto& publish = platform.seen[4];
  EXPECT_EQ(publish.chunkStreamId, 4);
  EXPECT_EQ(publish.messageStreamId, kPublishMessageStreamID);
  EXPECT_EQ(publish.arguments, (amf0::Data{amf0::Null{}, "KEY", "live"}));
  EXPECT_EQ(platform.seen[6].arguments, (amf0::Data{amf0::Null{}, 1}));
}

TEST(Client, RefusesAnotherStreamID) {
  PlatformScript platform;
  platform.streamID = 2;
  ScriptedServer server([&](int, MessageReadWriter& rw, Conn&) { platform.run(rw); });
  Client c;
  c.url = url(fmt::format("rtmp://127.0.0.1:{}/live#k", server.port));
  auto st = c.initialize(Context::withTimeoutForTest(5s));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the platform gave stream 2 instead of 1");
  EXPECT_EQ(c.conn(), nullptr);
  EXPECT_TRUE(c.unpublish().ok());
}

std::string base64Md5(const std::string& text) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  unsigned char out[32];
  int len = EVP_EncodeBlock(out, d, 16);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

std::string queryValue(std::string_view text, std::string_view key) {
  auto q = text.find('?');
  if (q == std::string_view::npos) return "";
  std::string pattern = std::string(key) + "=";
  for (size_t pos = q + 1; pos < text.size();) {
    auto amp = text.find('&', pos);
    std::string_view pair = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (pair.starts_with(pattern)) return std::string(pair.substr(pattern.size()));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return "";
}

// A server that asks for Adobe authentication as platforms do: first "need
// auth", then a challenge for the named user, then checks the answer.
struct AuthScript {
  std::string thirdAnswer;  // "accept", or the description of a refusal
  std::mutex mu;
  std::vector<std::string> apps, tcUrls;  // guarded by mu
  std::atomic<bool> responseValid{false};

  void run(int index, MessageReadWriter& rw) {
    auto c = nextCommand(rw);
    if (!c || c->name != "connect") return;
    std::string app = *c->arguments[0].get("app")->as<std::string>();
    std::string tcUrl = *c->arguments[0].get("tcUrl")->as<std::string>();
    {
      std::lock_guard lock(mu);
      apps.push_back(app);
      tcUrls.push_back(tcUrl);
    }
    auto refuse = [&](const std::string& description) {
      (void)rw.write(
          reply(*c, "_error",
                {amf0::Null{},
                 obj({{"level", "error"}, {"code", "NetConnection.Connect.Rejected"}, {"description", description}})}));
    };
    if (index == 0) return refuse("code=403 need auth; authmod=adobe");
    if (index == 1) return refuse("authmod=adobe ?reason=needauth&user=bob&salt=SALT1&challenge=CHAL2&opaque=x");
    std::string want =
        base64Md5(base64Md5("bob" + std::string("SALT1") + "s3cret") + "CHAL2" + queryValue(app, "challenge"));
    responseValid = queryValue(app, "response") == want && queryValue(app, "challenge").size() == 32;
    if (thirdAnswer != "accept") return refuse(thirdAnswer);
    (void)rw.write(reply(*c, "_result", {obj({}), obj({{"level", "status"}})}));
    PlatformScript platform;
    platform.run(rw);
  }
};

TEST(Client, AdobeAuthentication) {
  const struct {
    const char* name;
    const char* userInfo;
    std::string third;
    int wantConnects;
    std::string wantError;  // empty: published
  } cases[] = {
      {"login accepted on the third connection", "bob:s3cret@", "accept", 3, ""},
      {"login refused on the third connection", "bob:s3cret@", "authmod=adobe ?reason=authfailed", 3,
       "authentication error"},
      {"need auth again on the third connection", "bob:s3cret@", "code=403 need auth; authmod=adobe", 3,
       "authentication error"},
      {"no credentials in the URL", "", "accept", 1, "credentials are required"},
  };
  for (const auto& c : cases) {
    AuthScript script;
    script.thirdAnswer = c.third;
    ScriptedServer server([&](int index, MessageReadWriter& rw, Conn&) { script.run(index, rw); });
    Client client;
    client.url = url(fmt::format("rtmp://{}127.0.0.1:{}/live#k", c.userInfo, server.port));
    auto st = client.initialize(Context::withTimeoutForTest(10s));
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.wantError) << c.name;
    }
    std::lock_guard lock(script.mu);
    ASSERT_EQ(script.apps.size(), static_cast<size_t>(c.wantConnects)) << c.name;
    EXPECT_EQ(script.apps[0], "live");
    if (c.wantConnects == 3) {
      EXPECT_EQ(script.apps[1], "live?authmod=adobe&user=bob");
      EXPECT_TRUE(script.tcUrls[1].ends_with("/live?authmod=adobe&user=bob")) << script.tcUrls[1];
      EXPECT_TRUE(script.apps[2].starts_with("live?authmod=adobe&user=bob&challenge=")) << script.apps[2];
      EXPECT_TRUE(script.responseValid) << c.name << ": " << script.apps[2];
    }
  }
}

TEST(Client, AnswersThatAreNotAuthentication) {
  ScriptedServer server([&](int, MessageReadWriter& rw, Conn&) {
    auto c = nextCommand(rw);
    if (c) (void)rw.write(reply(*c, "_error", {amf0::Null{}, obj({{"description", "Connection failed."}})}));
  });
  Client client;
  client.url = url(fmt::format("rtmp://127.0.0.1:{}/live#k", server.port));
  auto st = client.initialize(Context::withTimeoutForTest(5s));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the platform refused the connection: Connection failed.");
}

TEST(Client, CancelledContext) {
  auto listener = platform::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  Client c;
  c.url = url(fmt::format("rtmp://{}/live#k", listener->address()));
  auto st = c.initialize(ctx);
  canceller.join();
  EXPECT_FALSE(st.ok());
}

// Publishes the sample's tags as RTMP messages.
void publishSample(Client& c) {
  for (const auto& t : lagwell::testing::readFlvTags(lagwell::testing::sampleFlv())) {
    uint8_t cs = t.type == 8 ? 4 : t.type == 9 ? 6 : 5;
    RawMedia m{.timestamp = std::chrono::milliseconds(t.timestamp),
               .body = SharedBytes::from(t.body),
               .messageStreamId = kPublishMessageStreamID,
               .chunkStreamId = cs,
               .type = t.type};
    auto st = c.write(m);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
}

// The recording holds the sample's audio and video bodies in order, and ffprobe reads it.
void expectRecording(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  std::vector<std::pair<int, std::vector<uint8_t>>> want;
  for (const auto& t : lagwell::testing::readFlvTags(lagwell::testing::sampleFlv())) {
    if (t.type == 8 || t.type == 9) want.emplace_back(t.type, t.body);
  }
  std::vector<std::pair<int, std::vector<uint8_t>>> got;
  ASSERT_TRUE(lagwell::testing::eventually(
      [&] {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return false;
        got.clear();
        for (const auto& t : lagwell::testing::readFlvTags(file)) {
          if (t.type == 8 || t.type == 9) got.emplace_back(t.type, t.body);
        }
        // nginx writes the codec headers it keeps when the recording opens
        // and then the stream's own: a repeated sequence header is its doing.
        got.erase(std::unique(got.begin(), got.end()), got.end());
        return got.size() >= want.size();
      },
      15s))
      << "recorded " << got.size() << " of " << want.size();
  std::string listing;
  for (size_t i = 0; i < std::min<size_t>(got.size(), 6); ++i) {
    listing += fmt::format(" {}:{}", got[i].first, got[i].second.size());
  }
  ASSERT_EQ(got.size(), want.size()) << "recorded tags start with" << listing;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "tag " << i;
  lagwell::testing::Child probe(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()}, scratch);
  ASSERT_EQ(probe.wait(30s), 0) << probe.err();
  EXPECT_NE(probe.out().find("h264"), std::string::npos) << probe.out();
  EXPECT_NE(probe.out().find("aac"), std::string::npos) << probe.out();
}

bool haveNginxRtmp() {
  return lagwell::testing::haveProgram("nginx") && std::filesystem::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so");
}

TEST(Client, PublishesToNginx) {
  if (!haveNginxRtmp()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  lagwell::testing::TempDir dir;
  lagwell::testing::NginxRtmp nginx(dir.path());
  Client c;
  c.url = url(fmt::format("rtmp://127.0.0.1:{}/live#stream1", nginx.port));
  auto st = c.initialize(Context::withTimeoutForTest(10s));
  ASSERT_TRUE(st.ok()) << st.error().message() << nginx.errorLog();
  publishSample(c);
  ASSERT_TRUE(c.unpublish().ok());
  c.conn()->close();
  expectRecording(nginx.recordDir / "stream1.flv", dir.path());
  // The stream ended because of deleteStream, before the socket closed.
  EXPECT_NE(nginx.errorLog().find("deleteStream"), std::string::npos);
}

// A publish the platform refuses is said in its words, not as a dump of its
// answer.
TEST(Client, APublishNginxRefusesIsSaidInItsWords) {
  if (!haveNginxRtmp()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  lagwell::testing::TempDir dir;
  lagwell::testing::NginxRtmp nginx(dir.path());
  Client first, second;
  first.url = second.url = url(fmt::format("rtmp://127.0.0.1:{}/live#taken", nginx.port));
  ASSERT_TRUE(first.initialize(Context::withTimeoutForTest(10s)).ok()) << nginx.errorLog();
  auto st = second.initialize(Context::withTimeoutForTest(10s));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the platform refused the stream: Already publishing (NetStream.Publish.BadName)");
  ASSERT_TRUE(first.unpublish().ok());
}

TEST(Client, PublishesOverTls) {
  if (!lagwell::testing::haveProgram("nginx") ||
      !std::filesystem::exists("/usr/lib/nginx/modules/ngx_stream_module.so")) {
    GTEST_SKIP() << "nginx with its stream module is not installed";
  }
  lagwell::testing::TempDir dir;
  std::filesystem::create_directories(dir / "ca");
  std::filesystem::create_directories(dir / "other");
  lagwell::testing::TestCA ca(dir / "ca");
  lagwell::testing::TestCA otherCa(dir / "other");
  lagwell::testing::NginxRtmp nginx(dir.path(), &ca);

  const struct {
    const char* name;
    std::string host;
    std::string serverName;
    std::filesystem::path caFile;
    bool wantOk;
  } cases[] = {
      {"unknown CA", "localhost", "", otherCa.caCert, false},
      {"wrong host name", "127.0.0.1", "other.test", ca.caCert, false},
      {"system roots only", "localhost", "", "", false},
      {"good", "localhost", "", ca.caCert, true},
  };
  for (const auto& tc : cases) {
    Client c;
    c.url = url(fmt::format("rtmps://{}:{}/live#secure", tc.host, nginx.tlsPort));
    TlsConfig tls;
    tls.serverName = tc.serverName;
    tls.caFile = tc.caFile.string();
    if (!tc.caFile.empty()) c.tlsConfig = tls;
    auto st = c.initialize(Context::withTimeoutForTest(10s));
    if (!tc.wantOk) {
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_TRUE(st.error().message().starts_with("tls: ")) << tc.name << ": " << st.error().message();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message() << nginx.errorLog();
    publishSample(c);
    ASSERT_TRUE(c.unpublish().ok());
    c.conn()->close();
    expectRecording(nginx.recordDir / "secure.flv", dir.path());
  }
}

// Runs the server side of one TLS handshake with the certificate over conn;
// true when the client finished it, which it does only once it trusts the
// certificate.
bool tlsHandshake(TcpConn& conn, const lagwell::testing::TestCA& ca) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), ca.serverCert.string().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), ca.serverKey.string().c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "the test certificate doesn't load";
    return false;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  conn.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    const int r = SSL_do_handshake(ssl.get());
    char* pending = nullptr;
    const long n = BIO_get_mem_data(out, &pending);
    if (n > 0 && conn.write(std::span(reinterpret_cast<const uint8_t*>(pending), static_cast<size_t>(n))).ok()) {
      (void)BIO_reset(out);
    }
    if (r == 1) return true;
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) return false;
    uint8_t buf[4096];
    const IoResult got = conn.read(buf);
    if (!got.ok()) return false;
    BIO_write(in, buf, static_cast<int>(got.n));
  }
}

// With no CA file of its own the client trusts what the system trusts: the
// roots OpenSSL is pointed at on Linux, the certificate store on Windows.
TEST(Client, TrustsTheSystemsRoots) {
  lagwell::testing::TempDir dir;
  const lagwell::testing::TestCA ca(dir.path());
  for (const bool trusted : {false, true}) {
    std::optional<lagwell::testing::TrustedRoot> root;
    if (trusted) {
      root.emplace(ca.caCert);
      if (!root->trusted()) GTEST_SKIP() << "the test authority can't be made a root here (Windows asks first)";
    }
    auto listener = platform::TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    bool finished = false;
    std::thread server([&] {
      if (auto fd = listener->accept()) {
        TcpConn conn(std::move(*fd));
        finished = tlsHandshake(conn, ca);
      }
    });
    Client c;
    c.url =
        url(fmt::format("rtmps://localhost:{}/live#k", listener->address().substr(listener->address().rfind(':') + 1)));
    (void)c.initialize(Context::withTimeoutForTest(5s));
    if (c.conn() != nullptr) c.conn()->close();
    listener->close();
    server.join();
    EXPECT_EQ(finished, trusted) << (trusted ? "a root of the system's" : "not among the system's roots");
  }
}

}  // namespace
}  // namespace lagwell::rtmp
