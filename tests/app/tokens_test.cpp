#include "app/tokens.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/support.h"

namespace lagwell::app {
namespace {

using testing::modeBits;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool isToken(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{24}")); }

TEST(Tokens, KeepsAGoodTokenAndReplacesAShortOne) {
  const struct {
    std::optional<std::string> file;  // nullopt: no token file
    std::optional<std::string> want;  // nullopt: a new token
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  123456789012345 \n", std::nullopt},         // 15 characters after trimming
      {" 1234567890123456\r\n", "1234567890123456"},  // 16 of any kind
      {"Not Hex But Long Enough!", "Not Hex But Long Enough!"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto prog = dir / "Lagwell";
    if (c.file) writeFile(prog / "token", *c.file);
    auto token = loadOrMakeToken(prog);
    ASSERT_TRUE(token.ok()) << token.error().message();
    if (c.want) {
      EXPECT_EQ(*token, *c.want);
      continue;
    }
    EXPECT_TRUE(isToken(*token)) << *token;
    EXPECT_EQ(readFile(prog / "token"), *token);  // no line end
    if (auto mode = modeBits(prog / "token")) {
      EXPECT_EQ(*mode, 0600u);
    }
    auto again = loadOrMakeToken(prog);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *token) << "stable across starts";
  }
}

TEST(Tokens, UnwritableFolderFails) {
  TempDir dir;
  writeFile(dir / "file", "x");
  EXPECT_FALSE(loadOrMakeToken(dir / "file" / "Lagwell").ok());
}

TEST(Tokens, ViewTokenIsDerived) {
  // sha256("view:0123456789abcdef01234567"), first 12 bytes.
  EXPECT_EQ(viewToken("0123456789abcdef01234567"), "384cdd762246b0ea357e5f40");
  EXPECT_TRUE(isToken(viewToken("x")));
  EXPECT_NE(viewToken("a"), viewToken("b"));
}

TEST(Tokens, MatchesOnlyTheExactToken) {
  const std::string t = "0123456789abcdef01234567";
  const struct {
    std::string given;
    bool want;
  } cases[] = {
      {t, true},        {t.substr(0, 23) + "8", false},  // last character differs
      {t + "0", false}, {t.substr(0, 23), false},       {"", false}, {"1" + t.substr(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenMatches(c.given, t), c.want) << c.given;
}

}  // namespace
}  // namespace lagwell::app
