// The session's half of the delay screen: when it asks for clips, and how
// often it tries again after one could not be made.
#include <gtest/gtest.h>

#include "base/text.h"
#include "relay/session.h"
#include "slate/slate.h"
#include "slate/slate_making.h"
#include "support/child.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "support/support.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

namespace fs = std::filesystem;

SharedBytes avcFrame(bool key) {
  return SharedBytes::from(
      {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 2, key ? uint8_t{0x65} : uint8_t{0x41}, 0x88});
}

class SlateMaking : public testing::SlateMakingFixture {};

// A damaged configuration gets three tries at most, each one 30 s of stream
// time after the last failure; then the track keeps freezing.
TEST_F(SlateMaking, ThreeTriesPerConfiguration) {
  testing::LogCapture log;
  Session ss("main", nullptr, false, nullptr, &maker);
  ss.sample(SharedBytes::from({0x17, 0, 0, 0, 0, 1, 2, 3}), 0s);
  auto tries = [&] {
    int n = 0;
    for (const auto& l : log.lines()) n += startsWith(l, "main: track 0: no delay screen (try ");
    return n;
  };
  Duration t{};
  auto feed = [&](Duration span) {
    for (const Duration end = t + span; t < end; t += 40ms) ss.sample(avcFrame(t % 1s == 0s), t);
  };
  for (int i = 1; i <= 3; ++i) {
    feed(i == 1 ? 3s : 34s);
    ASSERT_TRUE(testing::eventually([&] { return tries() == i; }, 30s)) << "try " << i;
  }
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return startsWith(l, "main: track 0: no delay screen (try 3 of 3), a delay will freeze on the last frame: ");
  }));
  feed(100s);
  // Watched for a while: no fourth try.
  EXPECT_FALSE(testing::eventually([&] { return tries() > 3; }, 2s));
  EXPECT_EQ(ss.clip(0), nullptr);
}
}  // namespace
}  // namespace lagwell::relay
