#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/limits.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;

Fd dial(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Restores the open-file limit a test lowered.
struct LimitGuard {
  rlimit saved{};
  LimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Out of descriptors, accept waits instead of failing, says so once, and
// takes the waiting connection as soon as one is free again.
TEST(TcpListener, WaitsOutADescriptorShortage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own to check memory, and there are none left";
#endif
  LimitGuard guard;
  auto l = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  Fd client = dial(l->address());

  rlimit low = guard.saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> filler;
  for (;;) {
    Fd d(::dup(STDERR_FILENO));
    if (!d.valid()) break;
    filler.push_back(std::move(d));
  }
  ASSERT_EQ(errno, EMFILE);

  std::atomic<int> told{0};
  std::promise<void> short_;
  auto accepted = std::async(std::launch::async, [&] {
    return l->accept([&](const Error& e) {
      EXPECT_NE(e.message().find("Too many open files"), std::string::npos) << e.message();
      if (told++ == 0) short_.set_value();
    });
  });
  ASSERT_EQ(short_.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);  // several tries, one report
  filler.pop_back();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto fd = accepted.get();
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(told.load(), 1);
}

TEST(OpenFileLimit, SoftRisesToHard) {
  LimitGuard guard;
  rlimit low = guard.saved;
  low.rlim_cur = std::min<rlim_t>(low.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = raiseOpenFileLimit();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->before, low.rlim_cur);
  EXPECT_EQ(r->now, low.rlim_max);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
}

}  // namespace
}  // namespace lagwell::platform
