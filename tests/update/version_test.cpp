#include "update/version.h"

#include <gtest/gtest.h>

namespace lagwell::update {
namespace {

TEST(Version, Parse) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.1.0", true},
      {"v1.2.3", true},
      {"10.0.12", true},
      {"0.0.0", true},
      {"dev", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"+1.2.3", false},
      {"1.2.-3", false},
      {"V1.2.3", false},
      {"1..3", false},
      {"1.2.3 ", false},
      {"", false},
      {"vv1.2.3", false},
      {"1.2.99999999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text).has_value(), c.ok) << c.text;
}

TEST(Version, Newer) {
  EXPECT_TRUE(newer("0.1.10", "0.1.9"));
  EXPECT_TRUE(newer("v1.0.0", "0.99.99"));
  EXPECT_FALSE(newer("0.1.0", "0.1.0"));
  EXPECT_FALSE(newer("0.1.0", "0.2.0"));
  EXPECT_FALSE(newer("dev", "0.1.0"));
  EXPECT_FALSE(newer("0.1.0", "dev"));
}

}  // namespace
}  // namespace lagwell::update
