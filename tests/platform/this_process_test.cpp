#include "platform/this_process.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lagwell::platform {
namespace {

// Values come back as UTF-8 whatever the system keeps them as, longer ones
// included; an unset one is gone for the C library too, which children get
// their environment from.
TEST(ThisProcess, EnvironmentVariables) {
  constexpr char kName[] = "LAGWELL_TEST_VARIABLE";
  for (const std::string& value : {std::string("Grüße ✓"), std::string(1000, 'v')}) {
    testing::ScopedEnv env(kName, value);
    EXPECT_EQ(environmentVariable(kName), value);
    unsetEnvironment(kName);
    EXPECT_EQ(environmentVariable(kName), std::nullopt);
    EXPECT_EQ(std::getenv(kName), nullptr);
  }
  EXPECT_EQ(environmentVariable("LAGWELL_TEST_NEVER_SET"), std::nullopt);
}

}  // namespace
}  // namespace lagwell::platform
