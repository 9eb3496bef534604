#include "platform/key_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "key_protection_cases.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

using lagwell::testing::TempDir;

TEST(KeyProtection, RoundTripsAndKeepsTheKeyPrivate) {
  TempDir dir;
  const auto keyFile = dir / "prog" / kKeyFileName;
  FileKeyProtector p(keyFile);
  expectRoundTrips(p);
  if (::testing::Test::HasFatalFailure()) return;
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keyFile.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second protector on the same file (a later start) reads the same key.
  FileKeyProtector again(keyFile);
  auto blob = p.protect("secret");
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*again.unprotect(*blob), "secret");
}

TEST(KeyProtection, RefusesBlobsItDidNotMake) {
  TempDir dir;
  FileKeyProtector mine(dir / "a" / kKeyFileName);
  FileKeyProtector other(dir / "b" / kKeyFileName);
  auto blob = mine.protect("secret");
  ASSERT_TRUE(blob.ok());
  ASSERT_TRUE(other.protect("x").ok());  // the other user has a key of their own

  std::string flipped = *blob;
  flipped[flipped.size() / 2] ^= 1;
  const std::string cases[] = {*blob /* other user's key */, flipped, "", std::string(1, '\1'), "\2" + blob->substr(1)};
  EXPECT_FALSE(other.unprotect(cases[0]).ok());
  for (size_t i = 1; i < std::size(cases); ++i) EXPECT_FALSE(mine.unprotect(cases[i]).ok()) << i;
}

TEST(KeyProtection, NoKeyFileMeansNothingToReveal) {
  TempDir dir;
  FileKeyProtector p(dir / kKeyFileName);
  auto blob = FileKeyProtector(dir / "elsewhere" / kKeyFileName).protect("secret");
  ASSERT_TRUE(blob.ok());
  EXPECT_FALSE(p.unprotect(*blob).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / kKeyFileName));
}

}  // namespace
}  // namespace lagwell::platform
