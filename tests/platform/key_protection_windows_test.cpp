#include "platform/win32_windows.h"

#include <gtest/gtest.h>
#include <wincrypt.h>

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
  const std::string cut = blob->substr(0, blob->size() - 1);
  // The Linux build's blobs: version 1, nonce, cipher text, tag.
  const std::string linuxBlob = "\1" + std::string(12, 'n') + "secret" + std::string(16, 't');
  for (const std::string& bad : {flipped, cut, linuxBlob, std::string("garbage"), std::string()}) {
    auto got = p.unprotect(bad);
    ASSERT_FALSE(got.ok()) << bad.size();
    EXPECT_EQ(got.error().message(), "the key does not decrypt with this user's key");
  }
}

// Settings files written by other Windows programs hold the bare blob of
// CryptProtectData, made without entropy: those keys open.
TEST(DataProtection, OpensTheBareSystemBlob) {
  std::string plain = "live_42";
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  const std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  auto got = DataProtectionKeyProtector().unprotect(blob);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, plain);
}

}  // namespace
}  // namespace lagwell::platform
