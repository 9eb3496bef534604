#include "app/feeds.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/embedded.h"
#include "app_fixture.h"
#include "support/child.h"

namespace lagwell::app {
namespace {

using namespace std::chrono_literals;

// The words the status feed says an output's state in: the pages compare
// against the list in words.js, so a word the program changes there too.
TEST(OutputState, WordsAreTheOnesThePagesRead) {
  const struct {
    relay::SenderState state;
    std::string_view word;
  } cases[] = {
      {relay::SenderState::Waiting, "waiting"},     {relay::SenderState::Sending, "sending"},
      {relay::SenderState::Paused, "paused"},       {relay::SenderState::Stopped, "stopped"},
      {relay::SenderState::NotSetUp, "not_set_up"}, {relay::SenderState::Down, "down"},
  };
  const EmbeddedFile* words = webFile("dashboard/words.js");
  ASSERT_NE(words, nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(relay::senderStateName(c.state), c.word);
    EXPECT_NE(words->bytes.find("'" + std::string(c.word) + "'"), std::string_view::npos) << c.word;
  }
}

TEST(ShownRate, ToleranceAndRounding) {
  const struct {
    double previous, current, want;
  } cases[] = {
      {1.0, 1.08, 1.0},                    // within 0.1
      {1.0, 1.1, 1.1},  {6.0, 6.2, 6.0},   // 5 % of 6 is 0.3
      {6.0, 6.31, 6.3}, {6.0, 6.35, 6.4},  // halves away from zero
      {40, 41.9, 40},                      // 5 % of 40 is 2
      {40, 42, 42},     {12, 12.9, 12},    // at 10 and above at least 1
      {12, 13, 13},     {0, 9.96, 10},     // first rate: one decimal below 10
      {0, 10.4, 10},    {0, 10.5, 11},    {0, 0.04, 0}, {0, 0.05, 0.1}, {2.5, 0, 0},  // a stalled input shows 0 at once
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(shownRate(c.previous, c.current), c.want) << c.previous << " -> " << c.current;
}

TEST(ShownBytes, Rounding) {
  const struct {
    int64_t bytes, want;
  } cases[] = {
      {0, 0},
      {499'999, 0},
      {500'000, 1'000'000},
      {999'499'999, 999'000'000},
      {999'500'000, 1'000'000'000},
      {1'049'999'999, 1'000'000'000},
      {1'050'000'000, 1'100'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(shownBytes(c.bytes), c.want) << c.bytes;
}

using FeedState = Wired;

TEST_F(FeedState, OfflineDocument) {
  FeedMemory f;
  const auto doc = state(f, app);
  EXPECT_EQ(doc.dump(),
            R"({"delay":)" + relay::toJson(ctrl.snapshot()).dump() +
                R"(,"inputs":[],"outputs":[],"test":false,"version":"dev","off_mode":"cut","settings_rev":)" +
                std::to_string(store->revision()) + "}");
  srv->testMode = true;
  ASSERT_TRUE(store->applyGeneral({.offMode = "catchup"}));
  const auto changed = state(f, app);
  EXPECT_EQ(changed["test"], true);
  EXPECT_EQ(changed["off_mode"], "catchup");
  // Any change of the settings moves the revision, one that sends nothing too.
  ASSERT_TRUE(store->addEncoder("Second"));
  const auto added = state(f, app);
  EXPECT_GT(added["settings_rev"], changed["settings_rev"]);
  EXPECT_GT(changed["settings_rev"], doc["settings_rev"]);
}

// A sink that records what was written; it can be told to fail.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> writes;
  bool fail = false;
  FeedSink sink() {
    return FeedSink{[this](std::string_view s) {
      std::lock_guard lock(mu);
      if (fail) return false;
      writes.emplace_back(s);
      return true;
    }};
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return writes;
  }
};

TEST_F(FeedState, StreamSendsChangesOnlyAndKeepsAlive) {
  Recorder rec;
  auto sink = rec.sink();
  Broadcast closing;
  std::atomic<int> builds{0};
  std::thread t([&] {
    stream(
        sink, StreamTimes{.every = 20ms, .keepAlive = 300ms}, [&] { return ctrl.changed(); },
        [&] {
          builds++;
          return relay::toJson(ctrl.snapshot());
        },
        closing);
  });
  // The first document at once.
  ASSERT_TRUE(testing::eventually([&] { return rec.got().size() == 1; }, 2s));
  EXPECT_EQ(rec.got()[0], "data: " + relay::toJson(ctrl.snapshot()).dump() + "\n\n");
  // A controller change goes out; unchanged ticks send nothing until the keep-alive.
  ctrl.arm();
  ASSERT_TRUE(testing::eventually([&] { return rec.got().size() == 2; }, 2s));
  EXPECT_NE(rec.got()[1].find("\"state\":\"on\""), std::string::npos) << rec.got()[1];
  ASSERT_TRUE(testing::eventually([&] { return rec.got().size() == 3; }, 2s));
  EXPECT_EQ(rec.got()[2], ":\n\n");
  EXPECT_GT(builds.load(), 5) << "documents are rebuilt every tick";
  closing.close();
  t.join();
  for (size_t i = 1; i < rec.got().size(); i++) EXPECT_NE(rec.got()[i], rec.got()[i - 1]) << "a document repeated";
}

TEST_F(FeedState, ChangeWakesTheStreamBeforeTheTick) {
  Recorder rec;
  auto sink = rec.sink();
  Broadcast closing;
  std::thread t([&] {
    stream(
        sink, StreamTimes{.every = 1h, .keepAlive = 1h}, [&] { return ctrl.changed(); },
        [&] { return relay::toJson(ctrl.snapshot()); }, closing);
  });
  ASSERT_TRUE(testing::eventually([&] { return rec.got().size() == 1; }, 2s));
  ctrl.arm();
  EXPECT_TRUE(testing::eventually([&] { return rec.got().size() == 2; }, 2s)) << "a change must not wait for the tick";
  closing.close();
  ctrl.skip();  // wakes the wait so the stream sees closing
  t.join();
}

TEST_F(FeedState, FailedWriteEndsTheStream) {
  Recorder rec;
  rec.fail = true;
  auto sink = rec.sink();
  Broadcast closing;
  stream(
      sink, StreamTimes{.every = 10ms}, [&] { return ctrl.changed(); }, [&] { return relay::toJson(ctrl.snapshot()); },
      closing);
  SUCCEED() << "returned";
}

// The end of a feed wakes it at once, and a client gone is noticed at the
// next tick, not at the next keep-alive: either frees the feed's seat.
TEST_F(FeedState, StreamEndsAtOnceWhenClosedOrTheClientIsGone) {
  Broadcast closing;
  std::atomic<bool> ended{false}, sent{false};
  std::thread t([&] {
    FeedSink sink{[&](std::string_view) {
      sent = true;
      return true;
    }};
    stream(
        sink, StreamTimes{.every = 1h, .keepAlive = 1h}, [&] { return ctrl.changed(); },
        [&] { return relay::toJson(ctrl.snapshot()); }, closing);
    ended = true;
  });
  // The feed has sent its first state: it now waits for the next.
  ASSERT_TRUE(testing::eventually([&] { return sent.load(); }, 10s));
  const auto before = std::chrono::steady_clock::now();
  closing.close();
  ASSERT_TRUE(testing::eventually([&] { return ended.load(); }, 2s)) << "the end waits for no tick";
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  std::atomic<bool> open{true};
  std::atomic<int> writes{0};
  FeedSink sink{[&](std::string_view) { return ++writes, true; }, [&] { return open.load(); }};
  Broadcast never;
  std::thread gone([&] {
    stream(
        sink, StreamTimes{.every = 20ms, .keepAlive = 1h}, [&] { return ctrl.changed(); },
        [&] { return relay::toJson(ctrl.snapshot()); }, never);
  });
  ASSERT_TRUE(testing::eventually([&] { return writes.load() == 1; }, 2s));
  open = false;
  gone.join();
  EXPECT_EQ(writes.load(), 1);
}

// Past the bound the oldest feed of the token ends for the new one; the log
// says so once while they stay full, and again only after they fell below.
TEST(FeedSeats, TheOldestMakesRoomAndTheLogSaysSoOnce) {
  testing::LogCapture log;
  const std::string full = "http: 2 feeds are open on the view token: the oldest ends for each new one";
  {
    FeedSeats seats(2, "view");
    const auto a = seats.take();
    const auto b = seats.take();
    EXPECT_TRUE(log.lines().empty());
    const auto c = seats.take();
    EXPECT_TRUE(a->closed());
    EXPECT_FALSE(b->closed());
    const auto d = seats.take();
    EXPECT_TRUE(b->closed());
    EXPECT_FALSE(c->closed());
    EXPECT_EQ(seats.taken(), 2u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{full});
    // Feeds that were made to end leave as well: that frees no seat.
    seats.leave(a);
    seats.leave(b);
    const auto e = seats.take();
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(log.lines(), std::vector<std::string>{full});
    // Below the bound and full again: said again, through the limiter.
    seats.leave(e);
    const auto f = seats.take();
    const auto g = seats.take();
    EXPECT_TRUE(d->closed());
    seats.close();
    EXPECT_TRUE(f->closed());
    EXPECT_TRUE(g->closed());
    EXPECT_TRUE(seats.take()->closed()) << "no feed after the end";
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                full, "1 more times all feeds on the view token were taken within 1m0s (not logged one by one)"}));
}

}  // namespace
}  // namespace lagwell::app
