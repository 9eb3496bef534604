#include <gtest/gtest.h>

#include <vector>

#include "key_protection_cases.h"
#include "platform/key_protection.h"

namespace lagwell::platform {
namespace {

TEST(DataProtection, RoundTripsWithoutShowingTheKey) {
  DataProtectionKeyProtector p;
  expectRoundTrips(p);
  if (::testing::Test::HasFatalFailure()) return;
  // A later start (a protector of its own) opens what an earlier one made.
  auto blob = p.protect("secret");
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*DataProtectionKeyProtector().unprotect(*blob), "secret");
}

// A blob that doesn't open reads as the Linux build's wrong key does, so the
// settings say the same thing on both systems.
TEST(DataProtection, RefusesBlobsItDidNotMake) {
  DataProtectionKeyProtector p;
  auto blob = p.protect("secret");
  ASSERT_TRUE(blob.ok());
  std::string flipped = *blob;
  // The blob ends with its cipher text and the signature over it. (Wine
  // reads past most of the header before that, which Windows checks too.)
  flipped.back() ^= 1;
  std::string cut = blob->substr(0, blob->size() - 1);
  for (const std::string& bad : {flipped, cut, std::string("\2garbage")}) {
    auto got = p.unprotect(bad);
    ASSERT_FALSE(got.ok()) << bad.size();
    EXPECT_EQ(got.error().message(), "the key does not decrypt with this user's key");
  }
  // The Linux build's blobs (version 1) and what is no blob at all.
  for (const std::string& bad : {std::string(), std::string(1, '\2'), "\1" + blob->substr(1)}) {
    auto got = p.unprotect(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "not a saved key of this program");
  }
}

}  // namespace
}  // namespace lagwell::platform
