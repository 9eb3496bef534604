// What only Linux has: signals, reaping, process groups, sessions and nice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;
using Output = Process::Output;

TEST(ProcessLinux, SignalEndsItAsKilled) {
  auto p = Process::start({.argv = {"sh", "-c", "kill -9 $$"}, .output = Output::Combined}, Context());
  ASSERT_TRUE(p.ok());
  const Status st = (*p)->wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "signal: killed");
}

// Cancellation and destruction both leave no zombie behind.
TEST(ProcessLinux, KilledChildIsReaped) {
  pid_t pid;
  {
    Context ctx;
    auto p = Process::start({.argv = {"sleep", "30"}}, ctx);
    ASSERT_TRUE(p.ok());
    pid = (*p)->pid();
    ctx.cancel();
    ASSERT_TRUE((*p)->waitFor(5s).has_value()) << "still running";
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  }
  {
    auto p = Process::start({.argv = {"sleep", "30"}}, Context());
    ASSERT_TRUE(p.ok());
    pid = (*p)->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_NE(::kill(pid, 0), 0) << "no such process left";
}

// A lower priority and a process group of its own.
TEST(ProcessLinux, NiceAndGroup) {
  auto p = Process::start({.argv = {"sleep", "30"}, .nice = 10}, Context());
  ASSERT_TRUE(p.ok());
  std::ifstream stat("/proc/" + std::to_string((*p)->pid()) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
  ASSERT_GT(f.size(), 17u);
  EXPECT_EQ(std::stoi(f[2]), (*p)->pid()) << "process group";
  EXPECT_EQ(std::stoi(f[16]), std::min(19, ::getpriority(PRIO_PROCESS, 0) + 10)) << "nice";
}

// A program that outlives us leads a session of its own.
TEST(ProcessLinux, DetachedLeadsASession) {
  auto pid = startDetached({"/bin/sh", "-c", "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ || exit 5; exit 3"}, {});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(waitDetached(*pid), "exit status 3");
}

}  // namespace
}  // namespace lagwell::platform
