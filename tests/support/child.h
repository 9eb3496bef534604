// A program the test starts: its output goes to files in a folder the test
// owns, it can be waited for with a time limit, and it is killed when the
// handle goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lagwell::testing {

class Child {
 public:
  // env: variables to set (a value of nullopt removes one) on top of ours.
  Child(std::vector<std::string> argv, const std::filesystem::path& outDir,
        const std::map<std::string, std::optional<std::string>>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or nullopt when it did not end in time. A program ended
  // by a signal gives 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Windows has no signals to send: the program is terminated with exit
  // status 128 + sig, whatever sig is, and has no say in it.
  void kill(int sig);
  bool running();
  int64_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;

 private:
  int64_t pid_ = -1;
  std::intptr_t handle_ = -1;  // Windows: the process, held so its id stays its own
  std::optional<int> status_;
  std::filesystem::path outFile_, errFile_;
};

// Polls until pred holds or the limit passes; returns pred's last answer.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A loopback TCP port that was free a moment ago.
int freePort();

}  // namespace lagwell::testing
