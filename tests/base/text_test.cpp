#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace lagwell {
namespace {

// What a stream may put in a name, as a log line gets it: nothing that
// breaks the line, hides, reorders the text or makes the file binary.
TEST(EscapeForLog, ControlAndStrayBytesAreEscaped) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"main", "main"},
      {"", ""},
      {"Caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5",
       "Caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5"},
      {"say \"hi\" C:\\obs", "say \"hi\" C:\\obs"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\xc2\x85next line", "\\u0085next line"},
      {"zero\xe2\x80\x8bwidth", "zero\\u200bwidth"},
      {"\xe2\x80\xaegnp.exe", "\\u202egnp.exe"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe6\x97", "cut \\xe6\\x97"},
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.want) << c.want;
}

TEST(Quote, EscapesItsQuotesAsWell) {
  EXPECT_EQ(quote("say \"hi\" C:\\obs"), "\"say \\\"hi\\\" C:\\\\obs\"");
  EXPECT_EQ(quote("a\n\xff"), "\"a\\n\\xff\"");
}

}  // namespace
}  // namespace lagwell
