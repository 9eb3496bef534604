// The Windows program, run under Wine, between ffmpeg (standing in for OBS)
// and nginx-rtmp or the tests' sink (standing in for a platform): the Linux
// peers reach it over loopback as they reach the Linux build.
// scripts/windows.sh runs these with LAGWELL_WINDOWS_BINARY and WINEPREFIX
// set and its Wine server up; without them they are skipped.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/program_test.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::testing {

// The video messages of an FLV file, in order.
inline std::vector<std::vector<uint8_t>> videoBodies(const std::filesystem::path& flv) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& t : readFlvTags(flv)) {
    if (t.type == 9) out.push_back(t.body);
  }
  return out;
}

// An H.264 picture (not a sequence header) in the legacy FLV form, and a key one.
inline bool isPicture(std::span<const uint8_t> body) {
  return body.size() > 5 && (body[0] & 0x0f) == 7 && body[1] == 1;
}
inline bool isKeyPicture(std::span<const uint8_t> body) { return isPicture(body) && (body[0] >> 4) == 1; }

// A clip shaped like OBS's output (30 fps, AAC, a key frame every 2 s) whose
// every picture differs, so that each one can be told apart where it arrives.
inline std::filesystem::path uniqueClip(const TempDir& dir, int seconds) {
  const std::filesystem::path out = dir / ("unique-" + std::to_string(seconds) + "s.flv");
  std::string err;
  EXPECT_EQ(runProgram({"ffmpeg",    "-nostdin",
                        "-loglevel", "error",
                        "-f",        "lavfi",
                        "-i",        "testsrc2=size=320x240:rate=30,noise=alls=12:allf=t",
                        "-f",        "lavfi",
                        "-i",        "sine=frequency=440:sample_rate=48000",
                        "-t",        std::to_string(seconds),
                        "-c:v",      "libx264",
                        "-preset",   "ultrafast",
                        "-g",        "60",
                        "-pix_fmt",  "yuv420p",
                        "-c:a",      "aac",
                        "-b:a",      "128k",
                        "-f",        "flv",
                        out.string()},
                       dir.path(), std::chrono::seconds(120), &err),
            0)
      << err;
  return out;
}

class WindowsProgram : public ProgramTest {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("LAGWELL_WINDOWS_BINARY");
    const char* prefix = std::getenv("WINEPREFIX");
    if (exe == nullptr || prefix == nullptr) GTEST_SKIP() << "needs the Windows build under Wine (scripts/windows.sh)";
    if (!haveProgram("wine") || !haveProgram("ffmpeg") || !haveProgram("nginx"))
      GTEST_SKIP() << "needs wine, ffmpeg and nginx with the RTMP module";
    exe_ = exe;
    // The prefix's one user (Wine names it after the Unix user): its roaming
    // application data holds the program folder, its local one the cache.
    // Every test starts afresh.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(prefix) / "drive_c" / "users")) {
      if (e.path().filename() != "Public") userDir_ = e.path();
    }
    ASSERT_FALSE(userDir_.empty()) << "no user in " << prefix;
    programDir_ = userDir_ / "AppData" / "Roaming" / "Lagwell";
    std::filesystem::remove_all(programDir_);
  }
  void TearDown() override {
    // Nothing of one test's run may answer the next one's requests.
    for (auto* p : {lagwell.get(), obs.get()}) {
      if (p != nullptr && p->running()) p->kill(SIGKILL);
    }
  }

  std::unique_ptr<Child> start(std::vector<std::string> extra,
                               const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args = {"wine", exe_, "-test", "-noopen", "-http", http, "-rtmp", rtmp};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, home.path(), env);
  }
  std::filesystem::path programDir() const override { return programDir_; }
  int command(const std::string& path) {
    const auto r = api().Get(("/" + token() + path).c_str());
    return r ? r->status : -1;
  }
  // OBS's clip played to its end, and everything Lagwell held went out.
  ::testing::AssertionResult playedOut() {
    if (const auto rc = obs->wait(std::chrono::seconds(60)); rc != 0)
      return ::testing::AssertionFailure()
             << "OBS ended with " << (rc ? std::to_string(*rc) : "nothing yet") << ": " << obs->err();
    if (!eventually([&] { return quiet(); }, std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << "Lagwell still sends: " << log();
    return ::testing::AssertionSuccess();
  }
  std::string delayState() {
    const auto s = status();
    return s.is_object() ? s["delay"].value("state", "") : "";
  }

  std::string exe_;
  std::filesystem::path userDir_, programDir_;
  std::unique_ptr<Child> lagwell, obs;
};

}  // namespace lagwell::testing
