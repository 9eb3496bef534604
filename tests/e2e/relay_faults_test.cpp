// Destinations and publishers that misbehave: each fault stays with its own
// connection.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "e2e/relay_harness.h"
#include "media/flv.h"
#include "platform/tcp_listener.h"
#include "relay/timings.h"
#include "support/child.h"
#include "support/flv_publisher.h"
#include "support/rtmp_sink.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Clock = std::chrono::system_clock;

bool isKey(const testing::SinkMessage& m) {
  return m.type == 9 && relay::classifyVideo(m.body.span()) == relay::Kind::Key;
}

TEST(RelayFaults, DroppedDestinationReconnectsAloneWithBackOff) {
  testing::RtmpSink flaky, steady;
  testing::RtmpSink::Options ro;
  ro.mode = testing::RtmpSink::Mode::refuse;
  testing::RtmpSink never(ro);
  testing::LogCapture log;
  testing::RelayHarness relay([&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
    return std::vector<relay::OutputRequest>{testing::routeTo("flaky", flaky.url() + "#k1"),
                                             testing::routeTo("steady", steady.url() + "#k2"),
                                             testing::routeTo("never", never.url() + "#k3")};
  });
  testing::FlvPublisher pub(testing::publishTo(relay.url("main") + "#obs", 5));
  pub.start();
  ASSERT_TRUE(flaky.waitForMessages(20, 10s));
  flaky.close();
  // The retries back off 1 s, 2 s, 4 s: the sink comes back once the third
  // wait began, and the try at its end gets through.
  const auto flakyLine = [&](std::string_view text) {
    for (const auto& l : log.lines()) {
      if (l.find("main/flaky: ") != std::string::npos && l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return flakyLine("Trying again in 4s"); }, 30s));
  const auto waiting = Clock::now();
  ASSERT_TRUE(flaky.restart().ok());
  ASSERT_TRUE(flaky.waitForPublishes(2, 20s));
  const auto back = flaky.publishes()[1].started;
  EXPECT_GT(back - waiting, 3s);
  EXPECT_LT(back - waiting, 6s);
  EXPECT_TRUE(flakyLine("Trying again in 1s"));
  EXPECT_TRUE(flakyLine("Trying again in 2s"));

  ASSERT_TRUE(flaky.waitForMessages(flaky.messages(0).size() + 20, 10s));
  pub.stop();
  ASSERT_TRUE(pub.wait(30s).ok());
  ASSERT_TRUE(steady.waitForEnd(0, 20s));
  ASSERT_TRUE(flaky.waitForEnd(1, 20s));

  // The restart: the kept headers at 0, then a key frame 20 ms later.
  const auto again = flaky.messages(1);
  ASSERT_GT(again.size(), 3u);
  size_t i = 0;
  while (i < again.size() && again[i].timestamp == 0s && !isKey(again[i])) ++i;
  ASSERT_GE(i, 2u) << "video and audio headers first";
  ASSERT_LT(i, again.size());
  EXPECT_EQ(again[i].timestamp, 20ms);
  EXPECT_TRUE(isKey(again[i]) || again[i].type == 8);

  // The steady destination never noticed: one publish, no gap, timestamps forward.
  EXPECT_EQ(steady.publishes().size(), 1u);
  const auto msgs = steady.messages(0);
  for (size_t k = 1; k < msgs.size(); ++k) {
    EXPECT_LT(msgs[k].arrival - msgs[k - 1].arrival, 500ms) << k;
  }
  EXPECT_EQ(steady.publishes()[0].end, testing::SinkEnd::unpublished);
  EXPECT_TRUE(never.publishes().empty());
  EXPECT_GE(never.connections().size(), 3u) << "it keeps trying";
}

TEST(RelayFaults, StalledDestinationIsReconnectedThenMovedOn) {
  relay::Timings t;
  t.watchTick = 200ms;
  t.lagMin = 1s;
  t.lagSlack = 1s;
  t.sendBuffer = 64 * 1024;  // so a stall shows within seconds at the sample's low rate
  t.stallAfter = 400ms;      // shown before the lag limit reconnects
  testing::RtmpSink::Options so;
  so.mode = testing::RtmpSink::Mode::stall;
  so.stallAfter = 30;
  so.receiveBuffer = 16 * 1024;
  testing::RtmpSink stuck(so);
  testing::RtmpSink fine;
  testing::LogCapture log;
  testing::RelayHarness relay(
      t,
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{testing::routeTo("stuck", stuck.url() + "#k1"),
                                                 testing::routeTo("fine", fine.url() + "#k2")};
      },
      1s);
  testing::FlvPublisher pub(testing::publishTo(relay.url("main") + "#obs", 4));
  pub.start();
  ASSERT_TRUE(eventually([&] { return log.contains("the upload can't keep up: reconnecting"); }, 20s));
  EXPECT_TRUE(log.contains("main/stuck: stalled, the platform has taken nothing for"));
  // What aired while it was away is dropped, and the log says how much.
  EXPECT_TRUE(eventually([&] { return log.contains("main/stuck: back after the outage; "); }, 20s));
  // The buffer holds no more than the lag limit allows while a destination is stuck.
  int64_t most = 0;
  for (int k = 0; k < 20; ++k) {
    for (const auto& st : relay.server->status()) most = std::max(most, st.bufferedBytes);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(most, 3 * 1000 * 1000) << "about 3 s of a 0.3 Mbit/s sample at the most";
  pub.stop();
  ASSERT_TRUE(pub.wait(30s).ok());
  ASSERT_TRUE(fine.waitForEnd(0, 30s));
  EXPECT_EQ(fine.publishes().size(), 1u);
  EXPECT_FALSE(log.contains("main/fine: stalled"));
  // The thread that receives from OBS also sends to destinations that can
  // take it at once: the stuck one must never hold it, or the fine one.
  const auto msgs = fine.messages(0);
  for (size_t k = 1; k < msgs.size(); ++k) {
    EXPECT_LT(msgs[k].arrival - msgs[k - 1].arrival, 500ms) << k;
  }
}

TEST(RelayFaults, PublisherEndDrainsTheDelayThenCleansUp) {
  testing::RtmpSink sink;
  testing::RelayHarness relay(
      [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        return std::vector<relay::OutputRequest>{testing::routeTo("live", sink.url() + "#k")};
      },
      2s);
  relay.storage.configure(0, true, relay.dir.path());  // every delayed packet goes to the drive
  relay.ctrl.arm();
  testing::LogCapture log;
  testing::FlvPublisher pub(testing::publishTo(relay.url("main") + "#obs", 1));
  const auto start = Clock::now();
  pub.start();
  ASSERT_TRUE(eventually([&] { return relay.storage.status().diskUsed > 0; }, 10s)) << "spilled to the drive";
  ASSERT_TRUE(pub.wait(30s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 20s));
  const auto p = sink.publishes()[0];
  EXPECT_EQ(p.end, testing::SinkEnd::unpublished);
  // The last stretch still reached viewers, at the delay, before the unpublish.
  const auto last = sink.messages(0).back();
  EXPECT_GE(last.arrival - (start + last.timestamp), 2s);
  EXPECT_GE(*p.unpublished, last.arrival);
  const auto sent = testing::readFlvTags(testing::sampleFlv());
  size_t media = 0;
  for (const auto& tag : sent) media += tag.type != 18;
  size_t got = 0;
  for (const auto& m : sink.messages(0)) got += m.type != 18;
  EXPECT_EQ(got, media) << "every packet, none lost to the drive";
  ASSERT_TRUE(eventually([&] { return log.contains("main: OBS done after"); }, 10s));
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(relay.dir.path()); }, 5s)) << "spool folder removed";
  EXPECT_EQ(relay.storage.status().ramUsed, 0);
  EXPECT_EQ(relay.storage.status().diskUsed, 0);
  EXPECT_TRUE(relay.server->status().empty());
  EXPECT_TRUE(relay.server->inputs().empty());
}

TEST(RelayFaults, BadPublishersEndOnlyTheirOwnSession) {
  testing::RtmpSink sink;
  testing::LogCapture log;
  testing::RelayHarness relay(
      [&](const std::string& input, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
        if (input != "main" && input != "other") {
          return errorf(
              "no encoder called \"{}\": add it on the dashboard (+ Add encoder) and copy its server into OBS", input);
        }
        return std::vector<relay::OutputRequest>{testing::routeTo(input, sink.url() + "#" + input)};
      });
  testing::FlvPublisher good(testing::publishTo(relay.url("main") + "#obs", 3));
  good.start();
  ASSERT_TRUE(good.waitPublished(10s));

  const struct {
    const char* name;
    std::string url;
    testing::PublishOptions::Fault fault;
  } cases[] = {
      {"garbage after the handshake", relay.url("other") + "#k", testing::PublishOptions::Fault::garbageAfterHandshake},
      {"garbage mid-stream", relay.url("other") + "#k", testing::PublishOptions::Fault::garbage},
      {"dropped mid-message", relay.url("other") + "#k", testing::PublishOptions::Fault::drop},
      {"unknown encoder", relay.url("nope") + "#k", testing::PublishOptions::Fault::none},
  };
  for (const auto& c : cases) {
    auto o = testing::publishTo(c.url, 1);
    o.fault = c.fault;
    o.faultAfter = 20;
    testing::FlvPublisher bad(o);
    bad.start();
    (void)bad.wait(20s);
    if (std::string(c.name) == "unknown encoder") {
      EXPECT_FALSE(bad.published()) << "dropped before publishing started";
    }
  }
  EXPECT_TRUE(
      log.contains("no encoder called \"nope\": add it on the dashboard (+ Add encoder) and copy its server into OBS"));
  EXPECT_TRUE(good.running()) << "the good publisher is unaffected";
  good.stop();
  ASSERT_TRUE(good.wait(30s).ok());
  ASSERT_TRUE(eventually([&] { return relay.server->inputs().empty(); }, 20s));
  ASSERT_TRUE(sink.waitForEnd(0, 10s));
  const auto mains = sink.publishes();
  ASSERT_FALSE(mains.empty());
  EXPECT_EQ(mains[0].key, "main");
  EXPECT_EQ(mains[0].end, testing::SinkEnd::unpublished);
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int connectTo(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Clients that connect and send nothing, or half a handshake, are dropped
// after the connect time-out, their sockets go at once, and the log says so
// only a few times.
TEST(RelayFaults, SilentConnectionsTimeOutAndLeaveNoSocket) {
  relay::Timings t;
  t.connectTimeout = 500ms;
  testing::LogCapture log;
  testing::RelayHarness relay(t,
                              [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
                                return std::vector<relay::OutputRequest>{};
                              });
  const int before = openDescriptors();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(relay.listener->address());
    if (i % 2 == 1) {
      const std::vector<uint8_t> half(700, 3);  // C0 and part of C1
      ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    }
    clients.push_back(fd);
  }
  for (const int fd : clients) {
    // The server ends the connection: the read sees the end (or a reset).
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> buf(4096);
    ssize_t n = 0;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "still open after 10 s";
    ::close(fd);
  }
  // Only our own ends were closed here: the server's must be gone too.
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }, 5s))
      << openDescriptors() << " open, " << before << " before";
  int lines = 0;
  for (const auto& l : log.lines()) lines += l.find("handshake: i/o timeout") != std::string::npos;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 5) << "refusals are logged a few at a time";
}

// A destination that takes the connection and never answers: the log says
// the connect timed out, not what the closed socket reported.
TEST(RelayFaults, SilentDestinationTimesOutWithAPlainReason) {
  relay::Timings t;
  t.connectTimeout = 1s;
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // never accepted: the handshake gets no answer
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string url = fmt::format("rtmp://127.0.0.1:{}/live#k", ntohs(sa.sin_port));
  testing::LogCapture log;
  testing::RelayHarness relay(t,
                              [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
                                return std::vector<relay::OutputRequest>{testing::routeTo("mute", url)};
                              });
  testing::FlvPublisher pub(testing::publishTo(relay.url("main") + "#obs", 2));
  pub.start();
  const std::string want =
      fmt::format("main/mute: connect to 127.0.0.1:{}: timed out after 1s. Trying again in 1s", ntohs(sa.sin_port));
  EXPECT_TRUE(eventually([&] { return log.contains(want); }, 15s));
  EXPECT_FALSE(log.contains("use of closed network connection"));
  pub.stop();
  (void)pub.wait(30s);
  ::close(silent);
}

// What the status says of a destination that fails tells a server name that
// doesn't resolve (no internet, a wrong address) from one that is there and
// doesn't answer, so the page can name the cause it saw.
TEST(RelayFaults, AServerNameThatDoesNotResolveIsToldApart) {
  relay::Timings t;
  t.connectTimeout = 1s;
  int refusing = 0;
  {
    auto l = platform::TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    refusing = std::stoi(l->address().substr(l->address().rfind(':') + 1));
  }
  testing::RelayHarness relay(t,
                              [&](const std::string&, const std::string&) -> Result<std::vector<relay::OutputRequest>> {
                                return std::vector<relay::OutputRequest>{
                                    testing::routeTo("nowhere", "rtmp://no-such-host.invalid/live#k"),
                                    testing::routeTo("closed", fmt::format("rtmp://127.0.0.1:{}/live#k", refusing))};
                              });
  testing::FlvPublisher pub(testing::publishTo(relay.url("main") + "#obs", 2));
  pub.start();
  std::map<std::string, json::Json> seen;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& st : relay.server->status()) {
          if (st.state == relay::SenderState::Down)
            seen[st.destination.empty() ? st.name : st.destination] = relay::toJson(st);
        }
        return seen.size() == 2;
      },
      15s));
  for (const auto& [name, j] : seen) {
    EXPECT_EQ(j.value("server_not_found", false), name.ends_with("nowhere")) << name << ": " << j.dump();
  }
  pub.stop();
  (void)pub.wait(30s);
}

}  // namespace
}  // namespace lagwell
