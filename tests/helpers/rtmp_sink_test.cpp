/*
 * Exercises the RTMP sink that stands in for a platform, with real senders over local connections:
 * what it records of messages, publishes and connections, and how it refuses, stalls, drops and
 * restarts. A test starts a sink, lets a publisher or a bare client send to it and compares the
 * records with what was sent. The sink works alongside the sender, so a test that looks at a
 * finished publish first waits for the sink to see its end.
 */
#include "support/rtmp_sink.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "rtmp/client.h"
#include "support/flv_publisher.h"
#include "support/support.h"

namespace lagwell::testing {
namespace {

using namespace std::chrono_literals;
using Mode = RtmpSink::Mode;

PublishOptions fastPublish(const RtmpSink& sink, std::vector<FlvTag> tags = sampleFlvTags()) {
  PublishOptions o;
  o.url = sink.url() + "#k";
  o.tags = std::move(tags);
  o.fast = true;
  return o;
}

// Inter frames with composition time 0, 40 ms apart, their index as the last byte: smallTags(3)
// gives 0, 40 and 80 ms. The byte wraps after 255.
std::vector<FlvTag> smallTags(size_t n) {
  std::vector<FlvTag> tags;
  for (size_t i = 0; i < n; ++i) tags.push_back({9, static_cast<uint32_t>(i * 40), {0x27, 1, 0, 0, 0, uint8_t(i)}});
  return tags;
}

TEST(RtmpSink, RecordsEveryMessageAndThePublish) {
  RtmpSink sink;
  PublishOptions o = fastPublish(sink);
  // The fragment is split at the question mark: "key1" is the key and the rest is recorded as the
  // query.
  o.url = sink.url("app2") + "#key1?clientConfigId=7";
  const auto before = WallClock::now();
  FlvPublisher pub(o);
  pub.start();
  auto st = pub.wait(30s);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(sink.waitForEnd(0, 10s));
  const auto after = WallClock::now();

  const auto& tags = sampleFlvTags();
  const auto got = sink.messages(0);
  ASSERT_EQ(got.size(), tags.size());
  // Arrival times may be equal but must not go back; the chain runs from before the start to after
  // the end.
  auto last = before;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& m = got[i];
    EXPECT_EQ(m.type, tags[i].type) << i;
    EXPECT_EQ(m.timestamp, std::chrono::milliseconds(tags[i].timestamp)) << i;
    EXPECT_EQ(m.chunkStreamID, tags[i].type == 9 ? 6 : 4) << i;
    EXPECT_EQ(m.messageStreamID, rtmp::kPublishMessageStreamID) << i;
    EXPECT_EQ(m.publish, 0u);
    EXPECT_GE(m.arrival, last) << i;
    last = m.arrival;
    if (tags[i].type != 18) {
      EXPECT_EQ(m.body, SharedBytes::from(tags[i].body)) << i;
    }
  }
  EXPECT_LE(last, after);
  // As FLV tags the metadata loses the "@setDataFrame" the sender put in front.
  const auto asTags = sink.tags(0);
  ASSERT_EQ(asTags.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(asTags[i].body, tags[i].body) << i;
    EXPECT_EQ(asTags[i].timestamp, tags[i].timestamp) << i;
  }

  const auto p = sink.publishes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].app, "app2");
  EXPECT_EQ(p[0].key, "key1");
  EXPECT_EQ(p[0].query, "clientConfigId=7");
  EXPECT_EQ(p[0].tcUrl, sink.url("app2"));
  EXPECT_EQ(p[0].end, SinkEnd::unpublished);
  EXPECT_EQ(p[0].commands, (std::vector<std::string>{"FCUnpublish", "deleteStream"}));
  // Both times are optional and are dereferenced below, hence ASSERT.
  ASSERT_TRUE(p[0].unpublished && p[0].ended);
  EXPECT_LE(p[0].started, *p[0].unpublished);
  EXPECT_LE(*p[0].unpublished, *p[0].ended);
  const auto c = sink.connections();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].publish, 0u);
  EXPECT_FALSE(c[0].refused);
}

TEST(RtmpSink, RefusesThenAcceptsAgain) {
  RtmpSink sink(RtmpSink::Options{.mode = Mode::refuse});
  rtmp::Client client;
  client.url = *parseUrl(sink.url() + "#k");
  EXPECT_FALSE(client.initialize(Context::withTimeoutForTest(5s)).ok());
  ASSERT_EQ(sink.connections().size(), 1u);
  EXPECT_TRUE(sink.connections()[0].refused);
  EXPECT_TRUE(sink.publishes().empty());

  sink.setMode(Mode::accept);
  FlvPublisher pub(fastPublish(sink, smallTags(3)));
  pub.start();
  EXPECT_TRUE(pub.wait(10s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 10s));
  // The refused connection took number 0 without a publish, so publish 0 belongs to connection 1.
  EXPECT_EQ(sink.publishes()[0].connection, 1u);
  EXPECT_EQ(sink.messages().size(), 3u);
}

// A stalled platform stops reading; the sender's writes then block once the
// socket buffers are full, and its write deadline ends them.
TEST(RtmpSink, StallBlocksTheWriter) {
  // The stall must block the sender with the system's own buffer size (0) as well as with 16 KiB,
  // less than a single frame.
  const struct {
    const char* name;
    int receiveBuffer;
  } cases[] = {{"system buffers", 0}, {"small receive buffer", 16 * 1024}};
  for (const auto& c : cases) {
    RtmpSink sink(RtmpSink::Options{.mode = Mode::stall, .receiveBuffer = c.receiveBuffer});
    rtmp::Client client;
    client.url = *parseUrl(sink.url() + "#k");
    auto st = client.initialize(Context::withTimeoutForTest(5s));
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    std::vector<uint8_t> frame(64 * 1024, 0x5a);
    frame[0] = 0x27;
    frame[1] = 1;
    const auto body = SharedBytes::from(frame);
    size_t written = 0;
    std::optional<Error> blocked;
    // The bound of 2000 frames, 125 MiB, ends the loop if the sink reads after all.
    for (; written < 2000 && !blocked; ++written) {
      // The deadline is a point in time, so it is set anew for each write.
      client.conn()->setWriteDeadline(std::chrono::steady_clock::now() + 300ms);
      rtmp::RawMedia m{.timestamp = std::chrono::milliseconds(written * 40),
                       .body = body,
                       .messageStreamId = rtmp::kPublishMessageStreamID,
                       .chunkStreamId = 6,
                       .type = 9};
      if (auto w = client.write(m); !w) blocked = w.error();
    }
    ASSERT_TRUE(blocked) << c.name << ": 2000 frames of 64 KiB went through";
    EXPECT_TRUE(blocked->is(std::errc::timed_out)) << c.name << ": " << blocked->message();
    // The loop still counts the write that failed: if the third one times out, written goes from 2
    // to 3, and 2 frames were accepted before it.
    std::cout << c.name << ": the write blocked after " << written - 1 << " frames of 64 KiB\n";
    // Frames that were written wait in socket buffers, so the sink has recorded none, and the
    // publish counts as open because its connection still stands.
    EXPECT_TRUE(sink.messages().empty()) << c.name;
    EXPECT_EQ(sink.publishes().at(0).end, SinkEnd::open) << c.name;
  }
}

// With ten messages and a stall after two, the other eight are recorded once the sink reads again,
// but not if the sender aborts.
TEST(RtmpSink, StalledPublishResumesOrEnds) {
  const struct {
    const char* name;
    std::function<void(RtmpSink&, FlvPublisher&)> then;
    SinkEnd wantEnd;
    size_t wantMessages;
  } cases[] = {
      {"platform reads again", [](RtmpSink& s, FlvPublisher&) { s.setMode(Mode::accept); }, SinkEnd::unpublished, 10},
      {"sender leaves", [](RtmpSink&, FlvPublisher& p) { p.abort(); }, SinkEnd::dropped, 2},
  };
  for (const auto& c : cases) {
    RtmpSink sink(RtmpSink::Options{.mode = Mode::stall, .stallAfter = 2});
    FlvPublisher pub(fastPublish(sink, smallTags(10)));
    pub.start();
    ASSERT_TRUE(sink.waitForMessages(2, 10s)) << c.name;
    // The pause gives a sink that reads on by mistake time to record a third message.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.messages().size(), 2u) << c.name;
    c.then(sink, pub);
    ASSERT_TRUE(sink.waitForEnd(0, 10s)) << c.name;
    EXPECT_EQ(sink.publishes()[0].end, c.wantEnd) << c.name << ": " << sink.publishes()[0].error;
    EXPECT_EQ(sink.messages().size(), c.wantMessages) << c.name;
  }
}

// A platform that drops its connections, or goes away and comes back on the
// same port: the sender's writes fail, and a new publish is recorded apart.
TEST(RtmpSink, DropsAndComesBack) {
  const struct {
    const char* name;
    bool restart;
  } cases[] = {{"drop connections", false}, {"close and restart", true}};
  for (const auto& c : cases) {
    RtmpSink sink;
    const int port = sink.port();
    // Sent at the pace of its timestamps, the publish is still going on when the connection
    // breaks; a fast one could be finished by then.
    PublishOptions paced = fastPublish(sink);
    paced.fast = false;
    FlvPublisher first(paced);
    first.start();
    ASSERT_TRUE(sink.waitForMessages(5, 10s)) << c.name;
    if (c.restart) {
      sink.close();
      rtmp::Client meanwhile;
      meanwhile.url = *parseUrl(sink.url() + "#k");
      EXPECT_FALSE(meanwhile.initialize(Context::withTimeoutForTest(5s)).ok()) << c.name << ": nobody listens";
      ASSERT_TRUE(sink.restart().ok()) << c.name;
      EXPECT_EQ(sink.port(), port) << c.name;
    } else {
      sink.dropConnections();
    }
    ASSERT_TRUE(sink.waitForEnd(0, 10s)) << c.name;
    EXPECT_EQ(sink.publishes()[0].end, SinkEnd::closedBySink) << c.name;
    auto st = first.wait(20s);
    ASSERT_FALSE(st.ok()) << c.name;
    // The first sender has to notice the break through a failed write, not report a clean end.
    EXPECT_TRUE(st.error().message().starts_with("send: ")) << c.name << ": " << st.error().message();

    FlvPublisher second(fastPublish(sink));
    second.start();
    EXPECT_TRUE(second.wait(30s).ok()) << c.name;
    // The failed attempt during the restart case left no publish, so the second publisher's is
    // number 1 in both cases.
    ASSERT_TRUE(sink.waitForEnd(1, 10s)) << c.name;
    EXPECT_EQ(sink.publishes()[1].end, SinkEnd::unpublished) << c.name;
    EXPECT_EQ(sink.messages(1).size(), sampleFlvTags().size()) << c.name;
  }
}

}  // namespace
}  // namespace lagwell::testing
