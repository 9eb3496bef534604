#include "relay/video_splicer.h"

#include <gtest/gtest.h>

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;

// Makes a frame of every frame pushed once the interval is closed, and
// counts what it was given.
class Echo final : public VideoSplicer {
 public:
  explicit Echo(int* pushes) : pushes_(pushes) {}
  Status push(const SharedBytes& body, Duration) override {
    ++*pushes_;
    in_.push_back(body);
    return {};
  }
  void close() override { closed_ = true; }
  SharedBytes config() const override { return SharedBytes::copyOf(std::string_view("cfg")); }
  std::vector<SharedBytes> take() override { return closed_ ? std::exchange(in_, {}) : std::vector<SharedBytes>{}; }
  std::optional<Error> failure() const override { return std::nullopt; }

 private:
  int* pushes_;
  std::vector<SharedBytes> in_;
  bool closed_ = false;
};

// Outputs that resume at the same picture share one splice: it gets each
// frame once however many push it, and each output reads every frame made.
TEST(SharedSplices, OneSpliceForEveryOutputThatResumesAtTheSamePicture) {
  SharedSplices splices;
  int starts = 0, pushes = 0;
  const auto start = [&]() -> Result<std::unique_ptr<VideoSplicer>> {
    ++starts;
    return std::unique_ptr<VideoSplicer>(std::make_unique<Echo>(&pushes));
  };
  auto a = splices.get(0, 10s, 500ms, start);
  auto b = splices.get(0, 10s, 500ms, start);
  auto other = splices.get(0, 10s, 700ms, start);  // another cut: a splice of its own
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(starts, 2);
  const std::vector<std::string> frames = {"k", "p1", "p2"};
  for (const auto& f : frames) ASSERT_TRUE((*a)->push(SharedBytes::copyOf(std::string_view(f)), 0s).ok());
  // The slower output pushes the same frames, and one more.
  for (const auto& f : frames) ASSERT_TRUE((*b)->push(SharedBytes::copyOf(std::string_view(f)), 0s).ok());
  ASSERT_TRUE((*b)->push(SharedBytes::copyOf(std::string_view("p3")), 0s).ok());
  EXPECT_EQ(pushes, 4);
  (*b)->close();
  (*a)->close();
  EXPECT_EQ((*a)->take().size(), 4u);
  EXPECT_EQ((*b)->take().size(), 4u) << "what one output took is there for the other too";
  EXPECT_TRUE((*a)->take().empty());
  a->reset();
  b->reset();
  // Once no output reads it, the next cut there starts afresh.
  ASSERT_TRUE(splices.get(0, 10s, 500ms, start));
  EXPECT_EQ(starts, 3);
}

}  // namespace
}  // namespace lagwell::relay
