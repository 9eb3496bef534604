#include "base/encoding.h"

#include <gtest/gtest.h>

namespace lagwell {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(encodeHex(bytes), "00017f80abff");
  EXPECT_EQ(encodeHex(std::string_view()), "");
  EXPECT_EQ(*decodeHex("00017F80abFF"), bytes);
  EXPECT_EQ(*decodeHex(""), "");

  const struct {
    const char* text;
    const char* error;
  } bad[] = {{"abc", "odd length hex"}, {"0g", "invalid hex"}, {"g0", "invalid hex"}, {"0 ", "invalid hex"}};
  for (const auto& c : bad) {
    auto r = decodeHex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Base64, RoundTripsEveryPaddingLength) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    auto back = decodeBase64(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

// EVP_DecodeBlock alone takes white space and stray padding; these must not
// get through, and the message names where the text goes wrong.
TEST(Base64, RefusesAnythingButTheStrictForm) {
  const struct {
    const char* text;
    size_t at;
  } bad[] = {
      {"YQ", 0},          // missing padding
      {"YWJjZA=", 4},     // a quartet cut short
      {"YQ=a", 2},        // padding then a letter
      {"Y===", 1},        // three padding signs
      {"=YWJ", 0},        // padding first
      {"YW=I", 2},        // padding inside the quartet
      {"YWJj\nZA==", 4},  // white space
      {"YW*j", 2},        // not a Base64 letter
      {"YWJj-_==", 4},    // the URL alphabet
  };
  for (const auto& c : bad) {
    auto r = decodeBase64(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), fmt::format("illegal base64 data at input byte {}", c.at)) << c.text;
  }
}

}  // namespace
}  // namespace lagwell
