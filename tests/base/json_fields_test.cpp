/*
 * Checks the helpers that read single fields out of JSON, parse the first value of a text and dump
 * JSON as text.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

namespace lagwell::json {
namespace {

struct Body {
  std::string name = "keep";
  bool on = false;
  int64_t n = 7;
  std::optional<std::string> key;
};

Status decodeBody(const Json& j, Body& b) {
  // All four reads run before the loop starts, so the first error is returned but fields after it
  // may already be written.
  for (auto st : {read(j, "name", b.name), read(j, "on", b.on), read(j, "n", b.n), read(j, "key", b.key)}) {
    if (!st) return st;
  }
  return {};
}

TEST(JsonFields, MatchesKeysRegardlessOfCaseAndKeepsAbsentOnes) {
  Body b;
  ASSERT_TRUE(decodeBody(Json::parse(R"({"NAME":"x","On":true,"other":1})"), b));
  EXPECT_EQ(b.name, "x");
  EXPECT_TRUE(b.on);
  EXPECT_EQ(b.n, 7);
  EXPECT_FALSE(b.key.has_value());

  Body exact;
  // An exact key wins over one that differs in case, null leaves the old value like an absent key,
  // and "" counts as a value.
  ASSERT_TRUE(decodeBody(Json::parse(R"({"Name":"folded","name":"exact","n":null,"key":""})"), exact));
  EXPECT_EQ(exact.name, "exact");
  EXPECT_EQ(exact.n, 7);
  EXPECT_EQ(exact.key, std::optional<std::string>(""));
}

TEST(JsonFields, WrongTypesAreErrors) {
  // 18446744073709551615 is 2^64 - 1, too large for int64_t; 1.5 isn't cut to 1.
  for (const char* text : {R"({"name":1})", R"({"on":"yes"})", R"({"n":1.5})", R"({"n":"3"})", R"({"key":false})",
                           R"({"n":18446744073709551615})"}) {
    Body b;
    EXPECT_FALSE(decodeBody(Json::parse(text), b)) << text;
  }
}

TEST(JsonFields, ParseFirstReadsOneValue) {
  auto j = parseFirst(R"({"a":1} {"b":2})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["a"], 1);
  for (const char* bad : {"", "  ", "{", "nul"}) EXPECT_FALSE(parseFirst(bad).ok()) << bad;
}

// Outside text that isn't UTF-8 never makes an answer fail.
TEST(JsonFields, DumpTextReplacesWhatIsNotUtf8) {
  // Each broken byte here becomes U+FFFD, which is EF BF BD in UTF-8.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"({"e":"plain"})"},
      {"caf\xc3\xa9", "{\"e\":\"caf\xc3\xa9\"}"},
      {"bad \xff byte", "{\"e\":\"bad \xef\xbf\xbd byte\"}"},
      {"cut \xc3", "{\"e\":\"cut \xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpText(Json{{"e", c.in}}), c.want) << c.in;
}

}  // namespace
}  // namespace lagwell::json
