// Connections that mean harm, or only look like it: floods of idle
// connections, a publish that then sends nothing, a second publisher on the
// same name, another user's encoder, garbage configurations and names. The
// stream that belongs keeps going.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "e2e/relay_harness.h"
#include "platform/fd.h"
#include "relay/timings.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/rtmp_peers.h"
#include "support/rtmp_sink.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

platform::Fd connectTo(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// The server closed it: a read sees the end or a reset at once.
bool closedByServer(int fd) {
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::vector<relay::OutputRequest> toSink(const testing::RtmpSink& sink, const std::string& input) {
  return {testing::routeTo(input, sink.url() + "#" + input)};
}

// Each connection that hasn't published holds a socket and a thread: past
// the bound the oldest go, and a publish still gets through.
TEST(RelayHostile, IdleConnectionsMakeRoomForNewOnes) {
  testing::RtmpSink sink;
  testing::LogCapture log;
  testing::RelayHarness relay([&](const std::string& input, const std::string&) { return toSink(sink, input); }, 30s,
                              nullptr, 8);
  std::vector<platform::Fd> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connectTo(relay.listener->address()));
  ASSERT_TRUE(eventually(
      [&] {
        size_t closed = 0;
        for (const auto& fd : idle) closed += closedByServer(fd.get());
        return closed >= 32;
      },
      10s));
  for (size_t i = idle.size() - 4; i < idle.size(); ++i)
    EXPECT_FALSE(closedByServer(idle[i].get())) << "the newest stay, " << i;

  testing::FlvPublisher pub(testing::publishTo(relay.url("main") + "#obs", 1));
  pub.start();
  ASSERT_TRUE(pub.wait(60s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 20s));
  size_t media = 0;
  for (const auto& m : sink.messages(0)) media += m.type == 8 || m.type == 9;
  EXPECT_EQ(media, pub.counts().audio + pub.counts().video) << "every frame arrived";
  EXPECT_TRUE(eventually(
      [&] { return log.contains("more connections ended before publishing within 10s (not logged one by one)"); }, 15s))
      << "the count of a burst is written when its window ends";
}

// A publish that sends no media ends after the connect time-out, so that it
// doesn't hold the program and the outputs forever.
TEST(RelayHostile, PublishThatSendsNothingEnds) {
  relay::Timings t;
  t.connectTimeout = 1s;
  testing::RtmpSink sink;
  testing::LogCapture log;
  testing::RelayHarness relay(t, [&](const std::string& input, const std::string&) { return toSink(sink, input); });
  auto o = testing::publishTo(relay.url("main") + "#obs", 1);
  o.fault = testing::PublishOptions::Fault::stall;
  o.faultAfter = 0;
  testing::FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.waitPublished(10s));
  // The answer to the publish leaves just before the input is entered.
  EXPECT_TRUE(eventually([&] { return relay.server->inputs().size() == 1u; }, 1s));
  ASSERT_TRUE(eventually([&] { return log.contains("main: OBS sent no media for 1s: ending this input"); }, 10s));
  EXPECT_TRUE(eventually([&] { return relay.server->inputs().empty() && !relay.server->connected("main"); }, 10s));
}

// Two connections publish on one name: when the newer leaves, the status
// shows the older, which still sends.
TEST(RelayHostile, TheStatusShowsWhatIsStillLive) {
  testing::RelayHarness relay(
      [](const std::string&, const std::string&) { return std::vector<relay::OutputRequest>{}; });
  testing::FlvPublisher first(testing::publishTo(relay.url("main") + "#obs", 0));
  first.start();
  ASSERT_TRUE(first.waitPublished(10s));
  testing::FlvPublisher second(testing::publishTo(relay.url("main") + "#obs", 0));
  second.start();
  ASSERT_TRUE(second.waitPublished(10s));
  ASSERT_TRUE(eventually([&] { return relay.server->inputs().size() == 1 && relay.server->inputs()[0].liveS < 2; }));
  second.stop();
  ASSERT_TRUE(second.wait(30s).ok());
  ASSERT_TRUE(first.running());
  // The status goes back to the first connection's session once the
  // second's has ended.
  ASSERT_TRUE(eventually(
      [&] {
        const auto in = relay.server->inputs();
        return in.size() == 1 && in[0].liveS > 1.0;
      },
      10s));
  const auto inputs = relay.server->inputs();
  ASSERT_EQ(inputs.size(), 1u) << "the first connection still publishes";
  EXPECT_EQ(inputs[0].name, "main");
  EXPECT_GT(inputs[0].liveS, 1.0) << "it is the first one's session";
  first.stop();
  ASSERT_TRUE(first.wait(30s).ok());
  EXPECT_TRUE(eventually([&] { return relay.server->inputs().empty(); }, 10s));
}

std::vector<uint8_t> bytesOf(const SharedBytes& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

// A burst of garbage configurations inside a good publish goes out as it
// came, and a reconnect to the platform still starts with the stream's own
// configurations, so the platform takes it.
TEST(RelayHostile, GarbageConfigurationsLeaveReconnectsTheGoodOnes) {
  testing::RtmpSink sink;
  testing::LogCapture log;
  testing::RelayHarness relay([&](const std::string& input, const std::string&) { return toSink(sink, input); });
  auto o = testing::publishTo(relay.url("main") + "#obs", 0);
  std::vector<uint8_t> video, audio;
  for (const auto& t : o.tags) {
    if (t.type == 9 && video.empty() && testing::isHeaderTag(t)) video = t.body;
    if (t.type == 8 && audio.empty() && testing::isHeaderTag(t)) audio = t.body;
  }
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  const std::vector<testing::FlvTag> garbage = {
      {9, 0, {0x17, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x37}},
      {9, 0, {0x17, 0, 0, 0, 0, 1, 0x42}},
      {9, 0, {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0xFF, 0xFF, 0x67}},
      {9, 0, {0x12, 0, 0x1B, 0x5B, 0x32, 0x4A}},
      {9, 0, {0x90, 'h', 'v', 'c', '1', 0, 1, 2}},
      {8, 0, {0xAF, 0, 0x00, 0x10}},
  };
  // A second in, between two frames.
  const auto at = std::find_if(o.tags.begin(), o.tags.end(), [](const auto& t) { return t.timestamp >= 1000; });
  ASSERT_NE(at, o.tags.end());
  auto burst = garbage;
  for (auto& g : burst) g.timestamp = at->timestamp;
  o.tags.insert(at, burst.begin(), burst.end());
  testing::FlvPublisher pub(o);
  pub.start();
  const auto arrived = [&](const std::vector<uint8_t>& body) {
    for (const auto& m : sink.messages(0)) {
      if (bytesOf(m.body) == body) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return arrived(garbage.back().body); }, 20s));
  for (const auto& g : garbage) EXPECT_TRUE(arrived(g.body)) << "passed on as it came";

  sink.dropConnections();
  ASSERT_TRUE(sink.waitForPublishes(2, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        const auto again = sink.messages(1);
        return std::count_if(again.begin(), again.end(), [](const auto& m) { return m.type == 9; }) >= 2;
      },
      20s));
  pub.stop();
  ASSERT_TRUE(pub.wait(30s).ok());
  const auto again = sink.messages(1);
  const auto firstOf = [&](uint8_t type) {
    const auto it = std::find_if(again.begin(), again.end(), [&](const auto& m) { return m.type == type; });
    return it == again.end() ? std::vector<uint8_t>{} : bytesOf(it->body);
  };
  EXPECT_EQ(firstOf(9), video) << "the stream's own video configuration";
  EXPECT_EQ(firstOf(8), audio) << "the stream's own audio configuration";
  EXPECT_TRUE(log.contains("main: video track 0 sent a configuration that doesn't parse ("));
}

// Names and strings from the stream reach the log escaped: no control byte
// or stray byte of a name lands in a line.
TEST(RelayHostile, AGarbageNameLeavesTheLogText) {
  testing::RtmpSink sink;
  testing::LogCapture log;
  testing::RelayHarness relay([&](const std::string& input, const std::string&) { return toSink(sink, input); });
  testing::FlvPublisher pub(testing::publishTo(relay.url("ma%1B%5B2Jin%07%FF%0Ahi") + "#obs", 1));
  pub.start();
  ASSERT_TRUE(pub.wait(60s).ok());
  ASSERT_TRUE(eventually([&] { return log.contains("ma\\x1b[2Jin\\a\\xff\\nhi: OBS done after "); }, 20s));
  for (const auto& l : log.lines()) {
    const bool control = std::any_of(l.begin(), l.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7F || u == 0xFF;
    });
    EXPECT_FALSE(control) << l;
  }
}

// Another user of the machine can't stream under the user's keys.
TEST(RelayHostile, AnotherUsersPublishIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's encoder needs root to start";
  if (!testing::haveProgram("ffmpeg") || !testing::haveProgram("setpriv")) GTEST_SKIP() << "needs ffmpeg and setpriv";
  testing::RtmpSink sink;
  testing::LogCapture log;
  std::atomic<int> asked{0};
  testing::RelayHarness relay([&](const std::string& input, const std::string&) {
    ++asked;
    return toSink(sink, input);
  });
  testing::TempDir dir;
  std::string err;
  const int status = testing::runProgram({"setpriv",
                                          "--reuid=65534",
                                          "--regid=65534",
                                          "--clear-groups",
                                          "--",
                                          "ffmpeg",
                                          "-hide_banner",
                                          "-loglevel",
                                          "error",
                                          "-re",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc2=size=160x120:rate=15",
                                          "-t",
                                          "2",
                                          "-c:v",
                                          "libx264",
                                          "-preset",
                                          "ultrafast",
                                          "-f",
                                          "flv",
                                          relay.url("main/key")},
                                         dir.path(), 30s, &err);
  EXPECT_NE(status, 0) << "ffmpeg can't publish";
  EXPECT_TRUE(log.contains("refused: the connection comes from another user of this computer")) << err;
  EXPECT_EQ(asked.load(), 0) << "its key never reaches the routes";
  EXPECT_TRUE(sink.connections().empty());
}

}  // namespace
}  // namespace lagwell
