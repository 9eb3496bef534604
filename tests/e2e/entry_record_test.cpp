// The real program recording what ffmpeg (standing in for OBS) sends, with
// the tools it carries: a crash leaves a playable file, and a stop by signal
// finishes every file and ends every publish.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e/lagwell_process.h"
#include "support/child.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::freePort;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(parent) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    pid_t pid;
    while (in >> pid) out.push_back(pid);
  }
  return out;
}

// Any process, ours or orphaned, whose command line names the path.
bool anyProcessMentions(const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmd = readFile(e.path() / "cmdline");
    if (cmd.find(text) != std::string::npos) return true;
  }
  return false;
}

class EntryRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("ffmpeg") || !testing::haveProgram("nginx")) GTEST_SKIP() << "needs ffmpeg and nginx";
    if (testing::builtTool("ffmpeg").empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
  }

  void settings(bool withNginx) {
    std::string dests = R"({"id": "rec", "platform": "record", "source": {"encoder": "cam"},
                            "record": {"folder": ")" +
                        (out / "rec").string() + R"(", "format": "mp4"}})";
    if (withNginx) {
      dests += R"(, {"id": "custom", "platform": "custom", "source": {"encoder": "cam"},
                     "server": "rtmp://127.0.0.1:)" +
               std::to_string(nginx->port) + R"(/live"})";
    }
    testing::writeFile(home / ".config" / "Lagwell" / "settings-test.json",
                       R"({"v": 2, "encoders": [{"name": "cam"}], "destinations": [)" + dests + "]}");
  }
  std::unique_ptr<Child> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-test", "-noopen", "-http", http, "-rtmp", rtmp};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = testing::startLagwell(home, std::move(args));
    EXPECT_TRUE(eventually([&] { return log().find("Control page: ") != std::string::npos; })) << c->err();
    return c;
  }
  std::unique_ptr<Child> publish() {
    return std::make_unique<Child>(std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re",
                                                            "-stream_loop", "-1", "-i", testing::sampleFlv().string(),
                                                            "-c", "copy", "-f", "flv", "rtmp://" + rtmp + "/cam/key"},
                                   out.path());
  }
  std::string log() const { return readFile(home / ".config" / "Lagwell" / "lagwell.log"); }
  fs::path recording() const {
    std::error_code ec;
    for (fs::directory_iterator it(out / "rec", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".mp4") return it->path();
    }
    return {};
  }

  TempDir home, out;
  std::unique_ptr<testing::NginxRtmp> nginx;
  int httpPort = freePort();
  std::string http = "127.0.0.1:" + std::to_string(httpPort);
  std::string rtmp = "127.0.0.1:" + std::to_string(freePort());
};

TEST_F(EntryRecord, KilledMidRecordingLeavesAPlayableFile) {
  settings(false);
  auto lagwell = start();
  EXPECT_TRUE(eventually([&] {
    return log().find("ffmpeg: " + (home / ".cache" / "Lagwell" / "bin").string()) != std::string::npos;
  })) << "the unpacked ffmpeg is used: "
      << log();
  EXPECT_NE(log().find("ffmpeg version 7.1"), std::string::npos) << log();
  // The recording starts with OBS's first frame, from before its file exists.
  const auto began = std::chrono::steady_clock::now();
  auto obs = publish();
  ASSERT_TRUE(eventually([&] { return !recording().empty(); }, 15s)) << log();
  std::this_thread::sleep_for(6s);
  // The whole program at once, its ffmpeg too.
  const auto kids = childrenOf(lagwell->pid());
  ASSERT_FALSE(kids.empty());
  for (pid_t k : kids) ::kill(k, SIGKILL);
  lagwell->kill(SIGKILL);
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  lagwell->wait(5s);
  obs->kill(SIGKILL);
  const testing::Probe p = testing::probe(recording());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.videoCodec, "h264");
  // Up to about the moment of the kill, less the encoder's start and what
  // was still on its way to the file.
  EXPECT_LE(p.duration, ran + 0.5);
  EXPECT_GE(p.duration, ran - 3.0) << "plays up to about the moment of the kill";
}

TEST_F(EntryRecord, SignalFinishesRecordingsAndPublishes) {
  TempDir peers;
  nginx = std::make_unique<testing::NginxRtmp>(peers / "nginx");
  settings(true);
  auto lagwell = start({"-delay", "6s"});
  httplib::Client api("127.0.0.1", httpPort);
  const std::string token = readFile(home / ".config" / "Lagwell" / "token");
  auto on = api.Get(("/" + token + "/on").c_str());
  ASSERT_TRUE(on && on->status == 204);
  auto obs = publish();
  ASSERT_TRUE(eventually([&] { return !recording().empty(); }, 15s)) << log();
  // The delayed destination gets its stream 6 s in; stop a little after.
  ASSERT_TRUE(eventually([&] { return log().find("cam/custom: connected to") != std::string::npos; }, 15s)) << log();
  std::this_thread::sleep_for(2s);
  const fs::path file = recording();

  const auto t0 = std::chrono::steady_clock::now();
  lagwell->kill(SIGTERM);
  const auto status = lagwell->wait(25s);
  ASSERT_TRUE(status.has_value()) << "ends within a bounded time\n" << log();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  obs->kill(SIGKILL);

  const std::string l = log();
  EXPECT_NE(l.find("Lagwell stops (SIGTERM)"), std::string::npos) << l;
  EXPECT_NE(l.find("held in the delay not sent"), std::string::npos) << l;
  EXPECT_NE(l.find("cam/custom: stream ended on the platform"), std::string::npos) << l;
  EXPECT_FALSE(anyProcessMentions(file.string())) << "no ffmpeg left behind";
  const testing::Probe p = testing::probe(file);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.videoCodec, "h264");
  EXPECT_GT(p.duration, 7.0);
}

}  // namespace
}  // namespace lagwell
