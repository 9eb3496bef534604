// The release files as a user gets them: scripts/release.sh packages the
// test build's release copies with a key made here; the manifest must pass
// the program's own checks, and the Debian package must unpack, pass the
// desktop-entry and package checks, and run, refusing to update itself.
// scripts/windows.sh runs these with LAGWELL_WINDOWS_RELEASES naming the
// Windows release copies; without it they are skipped.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/release_files.h"
#include "support/child.h"
#include "support/release_server.h"
#include "support/support.h"
#include "update/manifest.h"
#include "update/package.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* releases = std::getenv("LAGWELL_WINDOWS_RELEASES");
    if (releases == nullptr) GTEST_SKIP() << "needs the Windows build's release copies (scripts/windows.sh)";
    for (const char* p : {"dpkg-deb", "openssl", "lintian", "desktop-file-validate"}) {
      if (!testing::haveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    files = testing::makeRelease(dir.path(), "0.1.1", fs::path(releases) / "lagwell_0_1_1.exe", LAGWELL_RELEASE_NEW,
                                 "https://releases.example/lagwell/0.1.1/lagwell.exe");
    ASSERT_EQ(files.status, 0) << files.log;
    deb = files.dist / "lagwell_0.1.1_amd64.deb";
  }
  std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    std::string out, err;
    const int rc = testing::runProgram(argv, dir.path(), 5min, &err, &out);
    if (status != nullptr) *status = rc;
    return out + err;
  }

  testing::TempDir dir;
  testing::ReleaseFiles files;
  fs::path deb;
};

TEST_F(Release, TheManifestPassesTheProgramsChecks) {
  int status = -1;
  EXPECT_NE(run({"sh", "-c", "cd '" + files.dist.string() + "' && sha256sum -c SHA256SUMS"}, &status), "");
  EXPECT_EQ(status, 0) << "SHA256SUMS names every file with its digest";

  const auto m = nlohmann::json::parse(readFile(files.dist / "latest.json"));
  update::Release r{.version = m["version"],
                    .url = m["url"],
                    .sha256 = m["sha256"],
                    .size = m["size"],
                    .notes = m["notes"],
                    .sig = m["sig"]};
  const std::string exe = readFile(files.dist / "lagwell.exe");
  EXPECT_EQ(r.version, "0.1.1");
  EXPECT_EQ(r.size, static_cast<int64_t>(exe.size()));
  EXPECT_EQ(r.sha256, testing::sha256Hex(exe));
  EXPECT_EQ(r.notes, "Made by the tests.");
  auto keys = update::parseKeys({files.publicKey});
  ASSERT_TRUE(keys) << files.publicKey;
  EXPECT_TRUE(update::checkRelease(*keys, "releases.example", r).ok());
  // Another key, or a changed release, is refused.
  auto other = update::parseKeys({std::string(64, 'a')});
  ASSERT_TRUE(other);
  EXPECT_EQ(update::checkRelease(*other, "", r).error().message(), "signature doesn't match");
  auto bigger = r;
  bigger.size += 1;
  EXPECT_EQ(update::checkRelease(*keys, "", bigger).error().message(), "signature doesn't match");
}

TEST_F(Release, ThePackageInstallsRunsAndLeavesUpdatesToThePackageManager) {
  const fs::path root = dir / "root";
  int status = -1;
  run({"dpkg-deb", "-x", deb.string(), root.string()}, &status);
  ASSERT_EQ(status, 0);
  for (const char* f :
       {"usr/bin/lagwell", "usr/share/applications/lagwell.desktop",
        "usr/share/icons/hicolor/scalable/apps/lagwell.svg", "usr/share/icons/hicolor/256x256/apps/lagwell.png",
        "usr/share/doc/lagwell/copyright", "usr/share/man/man1/lagwell.1.gz", "usr/lib/lagwell/packaged"}) {
    EXPECT_TRUE(fs::is_regular_file(root / f)) << f;
  }
  const std::string copyright = readFile(root / "usr/share/doc/lagwell/copyright");
  for (const char* what : {"FFmpeg", "x264", "x265", "SVT-AV1", "dav1d", "OpenSSL", "Outfit", "JetBrains Mono",
                           "cpp-httplib", "nlohmann-json", "fmt", "spdlog", "SIL Open Font License"}) {
    EXPECT_NE(copyright.find(what), std::string::npos) << what << " in the copyright file";
  }
  const std::string control = run({"dpkg-deb", "-f", deb.string()});
  EXPECT_NE(control.find("Version: 0.1.1\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Recommends: chromium\n"), std::string::npos) << control;
  const auto depends = control.find("\nDepends: ");
  ASSERT_NE(depends, std::string::npos) << control;
  const std::string line = control.substr(depends + 1, control.find('\n', depends + 1) - depends - 1);
  EXPECT_NE(line.find("libc6 (>= "), std::string::npos) << "computed from the program: " << line;

  const std::string entry =
      run({"desktop-file-validate", (root / "usr/share/applications/lagwell.desktop").string()}, &status);
  EXPECT_EQ(status, 0) << entry;
  EXPECT_EQ(entry, "") << "no hints either";
  // Errors fail; the warnings left are printed for the record.
  const std::string lint = run({"lintian", "--tag-display-limit", "0", deb.string()});
  std::istringstream lines(lint);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_FALSE(l.starts_with("E: ")) << l;
    if (l.starts_with("W: ")) std::cout << "lintian " << l << "\n";
  }

  // Run from where it unpacked, as /usr/bin/lagwell would.
  testing::TempDir home;
  const int port = testing::freePort();
  testing::Child lagwell(
      {(root / "usr/bin/lagwell").string(), "-test", "-noopen", "-http", "127.0.0.1:" + std::to_string(port), "-rtmp",
       "127.0.0.1:" + std::to_string(testing::freePort())},
      home.path(),
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}});
  const fs::path programDir = home / ".config" / "Lagwell";
  ASSERT_TRUE(
      eventually([&] { return readFile(programDir / "lagwell.log").find("Control page: ") != std::string::npos; }, 30s))
      << lagwell.err();
  const std::string token = readFile(programDir / "token");
  httplib::Client api("127.0.0.1", port);
  auto state = api.Get(("/" + token + "/update").c_str());
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body).value("packaged", ""), update::kPackagedText) << state->body;
  for (const char* path : {"/update/check", "/update"}) {
    auto res = api.Post(("/" + token + path).c_str(), "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409) << path;
    EXPECT_EQ(res->body, std::string(update::kPackagedText) + "\n") << path;
  }
  EXPECT_EQ(readFile(programDir / "lagwell.log").find("update check"), std::string::npos) << "it checks nothing";
  EXPECT_EQ(api.Post(("/" + token + "/quit").c_str(), "", "")->status, 204);
  EXPECT_EQ(lagwell.wait(10s), 0);
}

// A key that the programs would not trust, or a file that is no key, is
// refused before anything is built.
TEST(ReleaseScript, RefusesAKeyTheProgramsWontTrustFirst) {
  if (!testing::haveProgram("openssl")) GTEST_SKIP() << "needs openssl";
  testing::TempDir dir;
  const auto key = dir / "fresh-key.pem";
  ASSERT_EQ(testing::runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}, dir.path()), 0);
  testing::writeFile(dir / "not-a-key.pem", "nothing\n");
  const struct {
    std::string file;
    int status;
    std::string says;
  } cases[] = {
      {key.string(), 1, "is not one of the release keys in"},
      {(dir / "not-a-key.pem").string(), 2, "is not an Ed25519 private key"},
      {(dir / "missing.pem").string(), 2, "no key file"},
  };
  for (const auto& c : cases) {
    std::string err;
    const int status = testing::runProgram({"env", "LAGWELL_DIST=" + (dir / "dist").string(),
                                            std::string(LAGWELL_SOURCE_DIR) + "/scripts/release.sh", "0.2.0", c.file},
                                           dir.path(), 60s, &err);
    EXPECT_EQ(status, c.status) << c.file << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("=="), std::string::npos) << "nothing is built first: " << err;
    EXPECT_FALSE(fs::exists(dir / "dist")) << c.file;
  }
}

}  // namespace
}  // namespace lagwell
