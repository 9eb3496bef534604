#include "slate/spinner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/support.h"

namespace lagwell::relay {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = std::numbers::pi;

// Mean difference per channel of two pictures of one size, as they show:
// the colour of a transparent pixel counts for nothing.
double difference(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.rgba.size(), b.rgba.size());
  double sum = 0;
  for (size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      const double wa = k == 3 ? 255 : a.rgba[i + 3], wb = k == 3 ? 255 : b.rgba[i + 3];
      sum += std::abs(a.rgba[i + k] * wa - b.rgba[i + k] * wb) / 255;
    }
  }
  return sum / static_cast<double>(a.rgba.size());
}

// A clip holds one turn played twice: that is only seamless if a whole turn
// of the outer ring and a quarter turn of the dashes look like no turn.
TEST(Spinner, OneTurnComesBackToWhereItBegan) {
  for (const int d : {90, 330}) {
    SCOPED_TRACE(d);
    const Picture outer = outerRing(d), inner = innerRing(d);
    ASSERT_EQ(outer.w, d);
    ASSERT_EQ(outer.rgba.size(), static_cast<size_t>(d * d * 4));
    const Picture still = turned(outer, 0);
    EXPECT_LT(difference(turned(outer, 2 * kPi), still), 0.1);
    EXPECT_GT(difference(turned(outer, kPi / 8), still), 2.0) << "the outer ring shows where it is";
    EXPECT_LT(difference(turned(inner, -kPi / 2), turned(inner, 0)), 0.5);
    EXPECT_GT(difference(turned(inner, -kPi / 8), turned(inner, 0)), 0.5) << "the dashes show where they are";
    // The square's corners stay clear, so no edge shows as it turns.
    for (const double a : {0.0, kPi / 4, 1.0}) {
      const Picture t = turned(outer, a);
      EXPECT_EQ(t.rgba[3], 0);
      EXPECT_EQ(t.rgba[t.rgba.size() - 1], 0);
    }
  }
}

TEST(Spinner, FramesAppearWholeOrNotAtAll) {
  testing::TempDir dir;
  const fs::path frames = dir / "spinner";
  Context stopped;
  stopped.cancel();
  EXPECT_FALSE(drawSpinner(40, 12, frames, stopped).ok());
  EXPECT_FALSE(fs::exists(frames));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing half-drawn left behind";

  ASSERT_TRUE(drawSpinner(40, 12, frames).ok());
  for (int i = 0; i < 12; ++i) {
    const std::string png = testing::readFile(spinnerFrame(frames, i));
    EXPECT_EQ(png.substr(1, 3), "PNG") << i;
  }
  EXPECT_FALSE(fs::exists(spinnerFrame(frames, 12)));
  // Again, in fewer frames: only the new turn is there.
  ASSERT_TRUE(drawSpinner(40, 6, frames).ok());
  EXPECT_FALSE(fs::exists(spinnerFrame(frames, 6)));
  EXPECT_FALSE(drawSpinner(0, 6, frames).ok());
}

TEST(Spinner, PatternKeepsAPercentInTheFolderName) {
  EXPECT_EQ(spinnerPattern(fs::path("/tmp/a%b")), (fs::path("/tmp/a%%b") / "%03d.png").string());
  EXPECT_EQ(spinnerFrame(fs::path("x"), 7), fs::path("x") / "007.png");
}

}  // namespace
}  // namespace lagwell::relay
