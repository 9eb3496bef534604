#include "support/flv_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/rtmp_sink.h"
#include "support/support.h"

namespace lagwell::testing {
namespace {

using namespace std::chrono_literals;
using Fault = PublishOptions::Fault;

std::vector<std::pair<int, std::vector<uint8_t>>> media(const std::vector<FlvTag>& tags) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  for (const auto& t : tags) {
    if (t.type == 8 || t.type == 9) out.emplace_back(t.type, t.body);
  }
  return out;
}

TEST(FlvPublisher, LoadsFlvFiles) {
  TempDir dir;
  auto tags = loadFlv(sampleFlv());
  ASSERT_TRUE(tags.ok()) << tags.error().message();
  const auto& want = sampleFlvTags();
  ASSERT_EQ(tags->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*tags)[i].body, want[i].body) << i;
    EXPECT_EQ((*tags)[i].timestamp, want[i].timestamp) << i;
  }
  const std::string whole = readFile(sampleFlv());
  const struct {
    const char* name;
    std::string content;
    const char* want;
  } bad[] = {
      {"not FLV", "GIF89a and more bytes", "not an FLV file"},
      {"cut in a tag", whole.substr(0, whole.size() - 100), "runs past the end"},
      {"cut in a tag header", whole.substr(0, 13 + 5), "cut short"},
  };
  for (const auto& c : bad) {
    writeFile(dir / "bad.flv", c.content);
    auto r = loadFlv(dir / "bad.flv");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  EXPECT_FALSE(loadFlv(dir / "none.flv").ok());
}

// nginx-rtmp, a real platform, records what the publisher sent: the same
// bodies, which ffprobe decodes frame by frame.
TEST(FlvPublisher, PublishesTheSampleToNginx) {
  if (!haveProgram("nginx") || !std::filesystem::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")) {
    GTEST_SKIP() << "nginx with its RTMP module is not installed";
  }
  TempDir dir;
  NginxRtmp nginx(dir.path());
  PublishOptions o;
  o.url = fmt::format("rtmp://127.0.0.1:{}/live#stream1", nginx.port);
  o.tags = sampleFlvTags();
  o.fast = true;
  FlvPublisher pub(o);
  pub.start();
  auto st = pub.wait(30s);
  ASSERT_TRUE(st.ok()) << st.error().message() << nginx.errorLog();
  const PublishCounts c = pub.counts();
  EXPECT_EQ(c.tags, sampleFlvTags().size());
  EXPECT_EQ(c.video + c.audio + c.data, c.tags);
  EXPECT_EQ(c.loops, 1);

  const auto file = nginx.recordDir / "stream1.flv";
  const auto want = media(sampleFlvTags());
  std::vector<std::pair<int, std::vector<uint8_t>>> got;
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return false;
        got = media(readFlvTags(file));
        // nginx opens a recording with the codec headers it keeps, then
        // writes the stream's own: one header twice in a row is its doing.
        got.erase(std::unique(got.begin(), got.end()), got.end());
        return got.size() >= want.size();
      },
      15s))
      << "recorded " << got.size() << " of " << want.size();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "tag " << i;

  Child probe({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames", "-of",
               "csv=p=0", file.string()},
              dir.path());
  ASSERT_EQ(probe.wait(30s), 0) << probe.err();
  const size_t frames = std::count_if(sampleFlvTags().begin(), sampleFlvTags().end(),
                                      [](const FlvTag& t) { return t.type == 9 && t.body[1] == 1; });
  EXPECT_NE(probe.out().find(fmt::format("h264,{}", frames)), std::string::npos) << probe.out();
  EXPECT_NE(probe.out().find("aac,"), std::string::npos) << probe.out();
}

// Looping sends the headers once and carries every kind's timestamps on, so
// the stream looks like one longer stream.
TEST(FlvPublisher, LoopsWithRisingTimestamps) {
  RtmpSink sink;
  PublishOptions o;
  o.url = sink.url() + "#k";
  o.tags = sampleFlvTags();
  o.fast = true;
  o.loops = 3;
  FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.wait(30s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 10s));
  EXPECT_EQ(pub.counts().loops, 3);

  const size_t headers = std::count_if(sampleFlvTags().begin(), sampleFlvTags().end(), isHeaderTag);
  EXPECT_EQ(headers, 3u) << "metadata and the two codec headers";
  // The sample ends with an end-of-sequence, which only the last loop sends.
  const auto got = sink.tags(0);
  ASSERT_EQ(got.size(), 3 * sampleFlvTags().size() - 2 * headers - 2);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const FlvTag& t) { return t.type == 9 && t.body[1] == 2; }), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), isHeaderTag), static_cast<long>(headers));
  std::map<int, uint32_t> last;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& t = got[i];
    if (isHeaderTag(t)) continue;
    if (last.contains(t.type)) {
      EXPECT_GE(t.timestamp, last[t.type]) << "tag " << i;
    }
    last[t.type] = t.timestamp;
  }
  // Every kind moves on by the same span (pictures and sound stay in step),
  // and no kind jumps by more than a few frames at the seam.
  const auto& src = sampleFlvTags();
  std::map<int, uint32_t> firstOf, lastOf;
  for (const auto& t : src) {
    if (isHeaderTag(t)) continue;
    if (!firstOf.contains(t.type)) firstOf[t.type] = t.timestamp;
    lastOf[t.type] = t.timestamp;
  }
  std::map<int, uint32_t> secondFirst;
  for (size_t i = src.size() - 1; i < got.size(); ++i) {  // the first loop had no end of sequence
    if (!secondFirst.contains(got[i].type)) secondFirst[got[i].type] = got[i].timestamp;
  }
  ASSERT_EQ(secondFirst.size(), 2u);
  const uint32_t span = secondFirst[9] - firstOf[9];
  EXPECT_EQ(secondFirst[8] - firstOf[8], span);
  for (int type : {8, 9}) {
    EXPECT_GT(secondFirst[type], lastOf[type]) << "type " << type;
    EXPECT_LE(secondFirst[type] - lastOf[type], 100u) << "type " << type;
  }
}

// Paced by timestamps, no message leaves before its time, counted from the
// moment the publish was accepted (the publisher starts its clock later).
TEST(FlvPublisher, PacesByTimestamps) {
  std::vector<FlvTag> second;
  for (const auto& t : sampleFlvTags()) {
    if (t.timestamp <= 1000) second.push_back(t);
  }
  RtmpSink sink;
  PublishOptions o;
  o.url = sink.url() + "#k";
  o.tags = second;
  FlvPublisher pub(o);
  pub.start();
  ASSERT_TRUE(pub.wait(30s).ok());
  ASSERT_TRUE(sink.waitForEnd(0, 10s));
  const auto got = sink.messages(0);
  ASSERT_EQ(got.size(), second.size());
  const auto started = sink.publishes()[0].started;
  const auto first = got[0].timestamp;
  for (const auto& m : got) {
    EXPECT_GE(m.arrival - started, m.timestamp - first) << "message at " << m.timestamp / 1ms << " ms came early";
  }
  // Nor does it fall far behind.
  EXPECT_LT(got.back().arrival - started, got.back().timestamp - first + 500ms);
}

// Faults for the relay's ingest tests: what the server sees, and what the
// publisher reports.
TEST(FlvPublisher, Faults) {
  const struct {
    const char* name;
    Fault fault;
    bool stop;  // stop() after the fault, else let it play out
    bool wantPublish;
    SinkEnd wantEnd;
    size_t wantMessages;
    bool wantPeerClosed;
    const char* wantSinkError;  // part of the sink's connection error
  } cases[] = {
      {"garbage after the handshake", Fault::garbageAfterHandshake, false, false, SinkEnd::open, 0, true,
       "unsupported marker 0xff"},
      {"garbage mid-stream", Fault::garbage, false, true, SinkEnd::dropped, 5, true, "unsupported marker 0xff"},
      {"dropped mid-stream", Fault::drop, false, true, SinkEnd::dropped, 5, false, "EOF"},
      {"stalled, then stopped", Fault::stall, true, true, SinkEnd::unpublished, 5, false, ""},
  };
  for (const auto& c : cases) {
    RtmpSink sink;
    PublishOptions o;
    o.url = sink.url() + "#k";
    o.tags = sampleFlvTags();
    o.fast = true;
    o.fault = c.fault;
    o.faultAfter = 5;
    FlvPublisher pub(o);
    pub.start();
    ASSERT_TRUE(sink.waitForConnections(1, 10s)) << c.name;
    ASSERT_TRUE(eventually([&] { return sink.connections()[0].ended || pub.counts().tags == 5; })) << c.name;
    if (c.stop) {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(pub.running()) << c.name;
      EXPECT_EQ(sink.publishes().at(0).end, SinkEnd::open) << c.name << ": the socket stays open";
      pub.stop();
    }
    auto st = pub.wait(30s);
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    ASSERT_TRUE(eventually([&] { return sink.connections()[0].ended.has_value(); })) << c.name;
    EXPECT_EQ(pub.peerClosed(), c.wantPeerClosed) << c.name;
    EXPECT_EQ(pub.counts().tags, c.wantMessages) << c.name;
    EXPECT_EQ(sink.messages().size(), c.wantMessages) << c.name;
    const auto conn = sink.connections()[0];
    EXPECT_NE(conn.error.find(c.wantSinkError), std::string::npos) << c.name << ": " << conn.error;
    ASSERT_EQ(sink.publishes().size(), c.wantPublish ? 1u : 0u) << c.name;
    if (c.wantPublish) {
      EXPECT_EQ(sink.publishes()[0].end, c.wantEnd) << c.name;
    }
  }
}

// stop() mid-stream ends the stream cleanly; abort() drops it; a server that
// is not there is the first error.
TEST(FlvPublisher, StopsAbortsAndFails) {
  const struct {
    const char* name;
    void (FlvPublisher::*end)();
    SinkEnd wantEnd;
  } cases[] = {{"stop", &FlvPublisher::stop, SinkEnd::unpublished}, {"abort", &FlvPublisher::abort, SinkEnd::dropped}};
  for (const auto& c : cases) {
    RtmpSink sink;
    PublishOptions o;
    o.url = sink.url() + "#k";
    o.tags = sampleFlvTags();
    FlvPublisher pub(o);
    pub.start();
    ASSERT_TRUE(pub.waitPublished(10s)) << c.name;
    ASSERT_TRUE(sink.waitForMessages(5, 10s)) << c.name;
    (pub.*c.end)();
    EXPECT_FALSE(pub.running()) << c.name;
    EXPECT_FALSE(pub.firstError()) << c.name << ": " << pub.firstError()->message();
    ASSERT_TRUE(sink.waitForEnd(0, 10s)) << c.name;
    EXPECT_EQ(sink.publishes()[0].end, c.wantEnd) << c.name;
    EXPECT_LT(pub.counts().tags, sampleFlvTags().size()) << c.name;
    EXPECT_EQ(sink.messages().size(), pub.counts().tags) << c.name;
  }

  PublishOptions o;
  o.url = fmt::format("rtmp://127.0.0.1:{}/live#k", freePort());
  o.tags = sampleFlvTags();
  FlvPublisher nobody(o);
  nobody.start();
  auto st = nobody.wait(10s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("connect: ")) << st.error().message();
  EXPECT_FALSE(nobody.published());
}

}  // namespace
}  // namespace lagwell::testing
