#include "platform/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;

// Ctrl-C or SIGTERM once stops in order; a second one, while that stop still
// runs, ends the process at once with 128 + the signal.
TEST(StopRequests, FirstStopsInOrderSecondAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> orderly;
  std::vector<int> atOnce;
  prepareStopRequests();
  handleStopRequests(
      [&](const std::string& why) {
        std::lock_guard lock(mu);
        orderly.push_back(why);
        cv.notify_all();
      },
      [&](int status) {
        std::lock_guard lock(mu);
        atOnce.push_back(status);
        cv.notify_all();
      });

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !orderly.empty(); }));
  EXPECT_EQ(orderly, std::vector<std::string>{"SIGTERM"});
  EXPECT_TRUE(atOnce.empty());
  lock.unlock();

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !atOnce.empty(); }));
  EXPECT_EQ(atOnce, std::vector<int>{128 + SIGINT});
  EXPECT_EQ(orderly.size(), 1u);
}

}  // namespace
}  // namespace lagwell::platform
