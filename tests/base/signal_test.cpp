#include "base/signal.h"

#include <gtest/gtest.h>

#include <thread>

namespace lagwell {
namespace {

using namespace std::chrono_literals;

TEST(Wake, NotifiesCollapseIntoOnePendingWakeUp) {
  Wake w;
  EXPECT_FALSE(w.waitFor(1ms));
  w.notify();
  w.notify();
  EXPECT_TRUE(w.waitFor(1h));  // pending: no wait at all
  EXPECT_FALSE(w.take());
  w.notify();
  EXPECT_TRUE(w.take());
  EXPECT_FALSE(w.waitFor(0ms));
}

TEST(Wake, TimesOutWithoutANotify) {
  Wake w;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.waitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

// Every notify that lands after the waiter consumed the last one is seen:
// the waiter counts what it was woken for and must catch up with the sender.
TEST(Wake, NoNotifyIsLostAcrossThreads) {
  Wake w;
  std::atomic<int> sent{0};
  constexpr int kRounds = 20000;
  std::thread t([&] {
    for (int i = 0; i < kRounds; ++i) {
      sent.store(i + 1);
      w.notify();
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  int seen = 0;
  while (seen < kRounds) {
    ASSERT_TRUE(w.waitFor(10s)) << "stuck at " << seen << " of " << kRounds;
    seen = sent.load();
  }
  t.join();
}

// One waiter on several broadcasts wakes for whichever closes, also one that
// closed before it looked, and never for one it forgot.
TEST(Broadcast, WakesAWatcherOfSeveral) {
  Broadcast change, end, gone;
  Wake w;
  {
    Watching a(change, w);
    Watching b(end, w);
    Watching c(gone, w);
    EXPECT_FALSE(w.waitFor(1ms));
    // Closed from another thread, before or while the wait runs.
    std::thread t([&] { end.close(); });
    EXPECT_TRUE(w.waitFor(10s));
    t.join();
  }
  gone.close();
  EXPECT_FALSE(w.take()) << "forgotten";
  Watching late(end, w);
  EXPECT_TRUE(w.take()) << "closed before it was watched";
}

}  // namespace
}  // namespace lagwell
