// A program the test starts: its output goes to files in a folder the test
// owns, it can be waited for with a time limit, and it is killed when the
// handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
  void kill(int sig);
  bool running();
  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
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
    struct timespec ts {
      0, 20 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
}

// A loopback TCP port that was free a moment ago.
int freePort();

}  // namespace lagwell::testing
