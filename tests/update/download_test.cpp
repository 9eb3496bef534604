#include "update/download.h"

#include <gtest/gtest.h>

#include "support/release_server.h"
#include "support/support.h"

namespace lagwell::update {
namespace {

namespace fs = std::filesystem;

class Download_ : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!trust.trusted())
      GTEST_SKIP() << "the test authority can't be made a root here (Windows asks before it adds a root)";
  }
  Release release(const std::string& bytes) {
    return {.version = "0.1.1",
            .url = server.base() + "/Lagwell-0.1.1",
            .sha256 = testing::sha256Hex(bytes),
            .size = static_cast<int64_t>(bytes.size())};
  }
  fs::path part() const { return dir / "update" / "Lagwell-0.1.1.part"; }

  testing::TempDir dir;
  testing::ReleaseServer server{dir.path()};
  testing::TrustedRoot trust{server.caFile()};
  std::atomic<int64_t> got{-1};
  const std::string exe = std::string(300000, 'x') + "new program";
};

TEST_F(Download_, WritesTheFileAndCountsItsBytes) {
  server.put("/Lagwell-0.1.1", exe);
  Release r = release(exe);
  // Either case of the digest matches.
  for (auto& c : r.sha256) c = static_cast<char>(std::toupper(c));
  auto path = download(dir / "update", got, r);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, part());
  EXPECT_EQ(testing::readFile(*path), exe);
  EXPECT_EQ(got.load(), static_cast<int64_t>(exe.size()));
  if (const auto bits = testing::modeBits(dir / "update")) {
    EXPECT_EQ(*bits, 0700u);
  }
  EXPECT_EQ(*hashFile(*path), testing::sha256Hex(exe));
}

TEST_F(Download_, FailuresLeaveNoPartFile) {
  const struct {
    const char* name;
    std::string served;  // what the server sends for the release's bytes
    bool found;
    std::string want;
  } cases[] = {
      {"one byte longer", exe + "!", true, "download is 300012 bytes, expected 300011"},
      {"shorter", exe.substr(1), true, "download is 300010 bytes, expected 300011"},
      {"other bytes", std::string(exe.size(), 'y'), true, "download doesn't match its checksum"},
      {"not there", "", false, "download: 404 Not Found"},
  };
  for (const auto& c : cases) {
    if (c.found) server.put("/Lagwell-0.1.1", c.served);
    auto path = c.found ? download(dir / "update", got, release(exe)) : download(dir / "update", got, [&] {
      Release r = release(exe);
      r.url += "-missing";
      return r;
    }());
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(part())) << c.name;
  }
}

}  // namespace
}  // namespace lagwell::update
