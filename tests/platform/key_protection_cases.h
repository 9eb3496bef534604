// What every system's key protector must do with a stream key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/key_protection.h"

namespace lagwell::platform {

// Keys of every length come back as they went in, and the blob never shows them.
inline void expectRoundTrips(KeyProtector& p) {
  for (const std::string& plain :
       std::vector<std::string>{"live_123_abc?bandwidthtest=true", "", std::string(5000, 'k')}) {
    auto blob = p.protect(plain);
    ASSERT_TRUE(blob.ok()) << blob.error().message();
    EXPECT_EQ(blob->find("live_123"), std::string::npos);
    auto back = p.unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

}  // namespace lagwell::platform
