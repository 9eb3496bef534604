#include "update/manifest.h"

#include <gtest/gtest.h>

#include "support/release_server.h"
#include "support/support.h"

namespace lagwell::update {
namespace {

// A release signed by the test server's key, and a second key that signs nothing.
class Manifest : public ::testing::Test {
 protected:
  Release signedRelease(Release r) {
    r.sig = server.sign(signedText(r));
    return r;
  }
  Release good() {
    return signedRelease({.version = "0.1.1",
                          .url = "https://dl.lagwell.app/lagwell/Lagwell-0.1.1",
                          .sha256 = std::string(64, 'a'),
                          .size = 1234,
                          .notes = "Faster start."});
  }
  Keys keys() { return *parseKeys({otherKey, server.publicKeyHex()}); }

  testing::TempDir dir;
  testing::ReleaseServer server{dir.path()};
  const std::string otherKey = "c6e20e37d786d15f2dae694379a0fe0c7007a5affabb7fa390166adef3f0d271";
};

TEST_F(Manifest, SignedMessage) {
  Release r{.version = "1.2.3", .url = "https://x/y", .sha256 = "ABCDEF", .size = 42, .notes = "n", .sig = "s"};
  EXPECT_EQ(signedText(r), "lagwell-update\n1.2.3\nabcdef\n42\nhttps://x/y");
}

TEST_F(Manifest, Keys) {
  EXPECT_TRUE(parseKeys({otherKey, std::string(64, 'F')}));
  for (const std::string& bad :
       {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto k = parseKeys({otherKey, bad});
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(), "bad release key");
  }
}

TEST_F(Manifest, CheckRefusesEachFault) {
  const struct {
    const char* name;
    std::function<void(Release&)> change;
    bool resign;
    std::string host;
    std::string want;  // empty: accepted
  } cases[] = {
      {"accepted", [](Release&) {}, false, "lagwell.app", ""},
      {"the host itself", [](Release& r) { r.url = "https://lagwell.app/x"; }, true, "lagwell.app", ""},
      {"any host when none is set", [](Release& r) { r.url = "http://127.0.0.1:8443/x"; }, true, "", ""},
      {"digest in capitals, same signature", [](Release& r) { r.sha256 = std::string(64, 'A'); }, false, "lagwell.app",
       ""},
      {"changed notes", [](Release& r) { r.notes = "Other notes."; }, false, "lagwell.app", ""},
      {"bad version", [](Release& r) { r.version = "1.2"; }, true, "lagwell.app", "bad version \"1.2\""},
      {"http", [](Release& r) { r.url = "http://dl.lagwell.app/x"; }, true, "lagwell.app",
       "download address \"http://dl.lagwell.app/x\" not allowed"},
      {"foreign host", [](Release& r) { r.url = "https://evil-lagwell.app/x"; }, true, "lagwell.app",
       "download address \"https://evil-lagwell.app/x\" not allowed"},
      {"a port", [](Release& r) { r.url = "https://dl.lagwell.app:8443/x"; }, true, "lagwell.app",
       "download address \"https://dl.lagwell.app:8443/x\" not allowed"},
      {"host as a subdomain of another", [](Release& r) { r.url = "https://lagwell.app.evil.example/x"; }, true,
       "lagwell.app", "download address \"https://lagwell.app.evil.example/x\" not allowed"},
      {"digest not hex", [](Release& r) { r.sha256 = std::string(63, 'a') + "z"; }, true, "lagwell.app", "bad sha256"},
      {"digest short", [](Release& r) { r.sha256 = std::string(62, 'a'); }, true, "lagwell.app", "bad sha256"},
      {"size 0", [](Release& r) { r.size = 0; }, true, "lagwell.app", "bad size 0"},
      {"size too big", [](Release& r) { r.size = kMaxReleaseSize + 1; }, true, "lagwell.app", "bad size 209715201"},
      {"signature not base64", [](Release& r) { r.sig = "%%%"; }, false, "lagwell.app", "bad signature"},
      {"signature too short", [](Release& r) { r.sig = "AAAA"; }, false, "lagwell.app", "signature doesn't match"},
      {"changed url", [](Release& r) { r.url = "https://dl.lagwell.app/other"; }, false, "lagwell.app",
       "signature doesn't match"},
      {"changed size", [](Release& r) { r.size = 1235; }, false, "lagwell.app", "signature doesn't match"},
      {"changed digest", [](Release& r) { r.sha256 = std::string(64, 'b'); }, false, "lagwell.app",
       "signature doesn't match"},
      {"changed version", [](Release& r) { r.version = "0.1.2"; }, false, "lagwell.app", "signature doesn't match"},
  };
  for (const auto& c : cases) {
    Release r = good();
    c.change(r);
    if (c.resign) r = signedRelease(r);
    auto st = checkRelease(keys(), c.host, r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  // Only the keys that were built in count.
  auto st = checkRelease(*parseKeys({otherKey}), "lagwell.app", good());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signature doesn't match");
}

TEST_F(Manifest, FetchOverHttps) {
  testing::TrustedRoot trust(server.caFile());
  if (!trust.trusted())
    GTEST_SKIP() << "the test authority can't be made a root here (Windows asks before it adds a root)";
  server.put(
      "/lagwell/latest.json",
      R"({"Version": "0.1.1", "url": "https://x/y", "sha256": "ab", "size": 7, "notes": "hi", "sig": "c2ln", "more": 1})");
  auto r = fetchRelease(server.base() + "/lagwell/latest.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "0.1.1");
  EXPECT_EQ(r->size, 7);
  EXPECT_EQ(r->notes, "hi");
  EXPECT_EQ(r->sig, "c2ln");

  auto missing = fetchRelease(server.base() + "/lagwell/nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), server.base() + "/lagwell/nope.json: 404 Not Found");

  // Past 64 KiB the rest is not read: the cut text is no JSON.
  server.put("/big.json", R"({"notes": ")" + std::string(70000, 'x') + R"("})");
  EXPECT_FALSE(fetchRelease(server.base() + "/big.json"));
}

TEST_F(Manifest, FetchTrustsOnlyKnownAuthorities) {
  // Without the test authority among the roots the server is refused. (The
  // variable means nothing to Windows, whose roots hold no test authority.)
  testing::ScopedEnv trust("SSL_CERT_FILE", (dir / "none.pem").string());
  server.put("/lagwell/latest.json", "{}");
  auto r = fetchRelease(server.base() + "/lagwell/latest.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(server.requests("/lagwell/latest.json"), 0);
}

TEST_F(Manifest, FetchChecksTheHostName) {
  // A certificate of the trusted authority, but for 127.0.0.1 and localhost.
  testing::ReleaseServer elsewhere(dir.path(), "127.0.0.2");
  testing::TrustedRoot trust(elsewhere.caFile());
  if (!trust.trusted())
    GTEST_SKIP() << "the test authority can't be made a root here (Windows asks before it adds a root)";
  elsewhere.put("/lagwell/latest.json", "{}");
  auto r = fetchRelease(elsewhere.base() + "/lagwell/latest.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(elsewhere.requests("/lagwell/latest.json"), 0);
}

}  // namespace
}  // namespace lagwell::update
