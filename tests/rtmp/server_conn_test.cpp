#include "rtmp/server_conn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "rtmp/client.h"
#include "rtmp/loopback.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::rtmp {
namespace {

using namespace std::chrono_literals;
using testing::IngestHarness;
using testing::nextCommand;
using testing::obj;

TEST(ServerConn, JoinsTcUrlAndKey) {
  const struct {
    const char* tcUrl;
    const char* key;
    const char* want;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/enc", "k1?clientConfigId=7", "rtmp://127.0.0.1:1935/enc/k1?clientConfigId=7"},
      {"rtmp://127.0.0.1/enc", "", "rtmp://127.0.0.1/enc"},
      {"rtmp://127.0.0.1/enc?a=1", "k1?b=2", "rtmp://127.0.0.1/enc/k1?a=1&b=2"},
      {"rtmp://127.0.0.1/enc?x=1", "?x=1", "rtmp://127.0.0.1/enc?x=1"},
      {"rtmp://127.0.0.1/enc", "k:1", "rtmp://127.0.0.1/enc/k:1"},
      {"rtmp://127.0.0.1/enc", "a%20b", "rtmp://127.0.0.1/enc/a%20b"},
      {"rtmp://127.0.0.1/enc", "k#frag", "rtmp://127.0.0.1/enc/k#frag"},
  };
  for (const auto& c : cases) {
    auto u = joinURL(c.tcUrl, c.key);
    ASSERT_TRUE(u.ok()) << c.key << ": " << u.error().message();
    EXPECT_EQ(u->toString(), c.want) << c.tcUrl << " + " << c.key;
  }
  auto u = joinURL("rtmp://127.0.0.1/enc", "k1?clientConfigId=7");
  EXPECT_EQ(u->path, "/enc/k1");
  EXPECT_EQ(u->rawQuery, "clientConfigId=7");
  EXPECT_FALSE(joinURL("rtmp://127.0.0.1/enc", "k%zz").ok());
  EXPECT_FALSE(joinURL("rtmp://[::1/enc", "k").ok());
}

TEST(ServerConn, StripsAuthParameters) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"rtmp://h/app?authmod=adobe&user=bob&other=1", "rtmp://h/app?other=1"},
      {"rtmp://h/app?authmod=adobe&user=bob", "rtmp://h/app"},
      {"rtmp://h/app?authmod=adobe&user=bob&challenge=c&response=r&x=2&novalue", "rtmp://h/app?x=2"},
      {"rtmp://h/app?user=bob", "rtmp://h/app?user=bob"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripAuthParams(c.in), c.want) << c.in;
}

TEST(ServerConn, AcceptsAClientPublishAndItsMedia) {
  IngestHarness ingest;
  Client client;
  client.url = *parseUrl(fmt::format("rtmp://127.0.0.1:{}/enc#key1?clientConfigId=3", ingest.port));
  auto st = client.initialize(Context::withTimeoutForTest(10s));
  ASSERT_TRUE(st.ok()) << st.error().message();

  std::vector<RawMedia> sent;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> body(static_cast<size_t>(100 + i * 5000), static_cast<uint8_t>(i));
    sent.push_back(RawMedia{.timestamp = std::chrono::milliseconds(i * 40),
                            .body = SharedBytes::from(body),
                            .messageStreamId = kPublishMessageStreamID,
                            .chunkStreamId = static_cast<uint8_t>(i % 2 ? 4 : 6),
                            .type = static_cast<uint8_t>(i % 2 ? 8 : 9)});
    ASSERT_TRUE(client.write(sent.back()).ok());
  }
  ASSERT_TRUE(client.unpublish().ok());
  client.conn()->close();
  ASSERT_TRUE(ingest.waitDone(10s));

  EXPECT_TRUE(ingest.publish);
  EXPECT_EQ(ingest.app, "enc");
  EXPECT_EQ(ingest.url.path, "/enc/key1");
  EXPECT_EQ(ingest.url.rawQuery, "clientConfigId=3");
  EXPECT_EQ(ingest.flashVer, "LNX 9,0,124,2");
  ASSERT_EQ(ingest.media.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(ingest.media[i].body, sent[i].body) << i;
    EXPECT_EQ(ingest.media[i].timestamp, sent[i].timestamp) << i;
    EXPECT_EQ(ingest.media[i].type, sent[i].type) << i;
    EXPECT_EQ(ingest.media[i].messageStreamId, kPublishMessageStreamID) << i;
  }
  EXPECT_EQ(ingest.commands, (std::vector<std::string>{"FCUnpublish", "deleteStream"}));
}

// An encoder written by hand, to send connect objects Client never sends.
struct RawEncoder {
  explicit RawEncoder(int port) {
    auto c = dialTcp(Context::withTimeoutForTest(5s), fmt::format("127.0.0.1:{}", port));
    EXPECT_TRUE(c.ok());
    conn = std::move(*c);
    counters = std::make_unique<CountingReadWriter>(*conn, *conn);
    EXPECT_TRUE(doClient(counters->reader, counters->writer, false, false).ok());
    rw = std::make_unique<MessageReadWriter>(counters->reader, counters->reader, counters->writer);
  }
  Status send(uint8_t cs, uint32_t msid, std::string name, int64_t id, amf0::Data args) {
    return rw->write(CommandAMF0{cs, msid, std::move(name), id, std::move(args)});
  }
  std::unique_ptr<TcpConn> conn;
  std::unique_ptr<CountingReadWriter> counters;
  std::unique_ptr<MessageReadWriter> rw;
};

TEST(ServerConn, ConnectObjectVariants) {
  amf0::StrictArray fourCc;
  fourCc.values = {"av01", "hvc1", "avc1"};
  const struct {
    const char* name;
    amf0::Object connect;
    std::string wantUrl;
  } cases[] = {
      {"lower-case tcurl", obj({{"app", "enc"}, {"tcurl", "rtmp://127.0.0.1/enc"}}), "rtmp://127.0.0.1/enc/k"},
      {"quoted tcUrl", obj({{"app", "enc"}, {"tcUrl", "'rtmp://127.0.0.1/enc'"}}), "rtmp://127.0.0.1/enc/k"},
      {"tcUrl not a string falls back to tcurl", obj({{"app", "enc"}, {"tcUrl", 5}, {"tcurl", "rtmp://127.0.0.1/x"}}),
       "rtmp://127.0.0.1/x/k"},
      {"authentication pairs are dropped",
       obj({{"app", "enc"}, {"tcUrl", "rtmp://127.0.0.1/enc?authmod=adobe&user=u&keep=1"}}),
       "rtmp://127.0.0.1/enc/k?keep=1"},
      {"codec list", obj({{"app", "enc"}, {"tcUrl", "rtmp://127.0.0.1/enc"}, {"fourCcList", fourCc}}),
       "rtmp://127.0.0.1/enc/k"},
  };
  for (const auto& c : cases) {
    IngestHarness ingest;
    {
      RawEncoder enc(ingest.port);
      ASSERT_TRUE(enc.send(3, 0, "connect", 1, {c.connect}).ok());
      auto result = nextCommand(*enc.rw);
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->name, "_result");
      EXPECT_EQ(result->commandId, 1);
      EXPECT_EQ(result->arguments[1].get("code")->as<std::string>()[0], "NetConnection.Connect.Success");
      ASSERT_TRUE(enc.send(3, 0, "releaseStream", 2, {amf0::Null{}, "k"}).ok());
      ASSERT_TRUE(enc.send(3, 0, "FCPublish", 3, {amf0::Null{}, "k"}).ok());
      ASSERT_TRUE(enc.send(3, 0, "createStream", 4, {amf0::Null{}}).ok());
      auto created = nextCommand(*enc.rw);
      ASSERT_TRUE(created.has_value());
      // No answer to releaseStream or FCPublish came first.
      EXPECT_EQ(created->commandId, 4);
      EXPECT_EQ(created->arguments[1], amf0::Value(1));
      ASSERT_TRUE(enc.send(8, kPublishMessageStreamID, "publish", 5, {amf0::Null{}, "k", "live"}).ok());
      auto status = nextCommand(*enc.rw);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->name, "onStatus");
      EXPECT_EQ(status->chunkStreamId, 5);
      EXPECT_EQ(status->messageStreamId, kPublishMessageStreamID);
      EXPECT_EQ(status->commandId, 5);
    }
    ASSERT_TRUE(ingest.waitDone(5s));
    EXPECT_EQ(ingest.url.toString(), c.wantUrl) << c.name;
    if (c.connect.get("fourCcList") != nullptr) {
      ASSERT_TRUE(ingest.fourCcList.has_value());
      EXPECT_EQ(*ingest.fourCcList, fourCc);
    }
  }
}

TEST(ServerConn, RefusesBadOpenings) {
  const struct {
    const char* name;
    std::string command;
    amf0::Data args;
    std::string wantPrefix;
  } cases[] = {
      {"first command not connect", "play", {amf0::Null{}}, "unexpected command: {ChunkStreamID:3"},
      {"connect without object", "connect", {amf0::Null{}}, "invalid connect command: "},
      {"connect without app", "connect", {obj({{"tcUrl", "rtmp://h/a"}})}, "invalid connect command: "},
      {"connect without tcUrl", "connect", {obj({{"app", "a"}})}, "invalid connect command: "},
  };
  for (const auto& c : cases) {
    IngestHarness ingest;
    RawEncoder enc(ingest.port);
    ASSERT_TRUE(enc.send(3, 0, c.command, 1, c.args).ok());
    ASSERT_TRUE(ingest.waitDone(5s)) << c.name;
    EXPECT_TRUE(ingest.end.starts_with(c.wantPrefix)) << c.name << ": " << ingest.end;
  }
}

TEST(ServerConn, PublishNeedsAStreamKey) {
  IngestHarness ingest;
  RawEncoder enc(ingest.port);
  ASSERT_TRUE(enc.send(3, 0, "connect", 1, {obj({{"app", "a"}, {"tcUrl", "rtmp://h/a"}})}).ok());
  ASSERT_TRUE(enc.send(8, kPublishMessageStreamID, "publish", 5, {amf0::Null{}}).ok());
  ASSERT_TRUE(ingest.waitDone(5s));
  EXPECT_EQ(ingest.end, "invalid publish command arguments");
}

// ffmpeg as the encoder: every media body arrives byte for byte and in order.
TEST(ServerConn, FfmpegPublishes) {
  if (!lagwell::testing::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const auto& sample = lagwell::testing::sampleFlv();
  auto tags = lagwell::testing::readFlvTags(sample);
  ASSERT_GT(tags.size(), 50u);

  lagwell::testing::TempDir dir;
  IngestHarness ingest;
  {
    lagwell::testing::Child ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", sample.string(), "-c",
                                    "copy", "-f", "flv", fmt::format("rtmp://127.0.0.1:{}/app/key", ingest.port)},
                                   dir.path());
    auto status = ffmpeg.wait(60s);
    ASSERT_EQ(status, 0) << ffmpeg.err();
  }
  ASSERT_TRUE(ingest.waitDone(10s));
  EXPECT_EQ(ingest.url.path, "/app/key");
  EXPECT_TRUE(ingest.publish);

  // ffmpeg sends its own metadata first; audio and video bodies equal the file's tags.
  std::vector<std::pair<int, std::vector<uint8_t>>> want, got;
  for (const auto& t : tags) {
    if (t.type == 8 || t.type == 9) want.emplace_back(t.type, t.body);
  }
  bool sawData = false;
  for (const auto& m : ingest.media) {
    if (m.type == 18) sawData = true;
    if (m.type == 8 || m.type == 9) {
      got.emplace_back(m.type, std::vector<uint8_t>(m.body.span().begin(), m.body.span().end()));
    }
    EXPECT_EQ(m.messageStreamId, kPublishMessageStreamID);
  }
  EXPECT_TRUE(sawData);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "message " << i;
  }
}

// The rtmpdump scripts/rtmpdump.sh builds against OpenSSL, else the system's
// (the Windows tests have neither).
#ifndef LAGWELL_RTMPDUMP
#define LAGWELL_RTMPDUMP ""
#endif
std::string rtmpdumpProgram() {
  if (std::filesystem::exists(LAGWELL_RTMPDUMP)) return LAGWELL_RTMPDUMP;
  return lagwell::testing::haveProgram("rtmpdump") ? "rtmpdump" : "";
}

// Whether rtmpdump can start an encrypted handshake on its own: a build that
// can't make its Diffie-Hellman key sends nothing to anyone, and that is the
// peer's fault, not the server's. Empty when it can, else its words.
std::string rtmpdumpCantOfferEncryption(const std::string& program, const std::filesystem::path& dir) {
  auto listener = platform::TcpListener::listen("127.0.0.1:0");
  if (!listener) return listener.error().message();
  lagwell::testing::Child dump({program, "-r", fmt::format("rtmpe://{}/vod/clip", listener->address()), "-o",
                                (dir / "check.flv").string(), "-m", "5"},
                               dir);
  auto fd = listener->accept();
  if (!fd) return fd.error().message();
  TcpConn conn(std::move(*fd));
  conn.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  // C0 (6: encrypted) and the 1536 bytes of C1 that carry its public key.
  std::vector<uint8_t> hello(1537);
  size_t got = 0;
  while (got < hello.size()) {
    auto r = conn.read(std::span(hello).subspan(got));
    got += r.n;
    if (!r.ok()) break;
  }
  conn.close();
  (void)dump.wait(5s);
  if (got == hello.size() && hello[0] == 6) return "";
  // Its warnings and errors, without its banner.
  std::string words;
  std::istringstream lines(dump.err());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("WARNING") || line.starts_with("ERROR")) words += (words.empty() ? "" : "; ") + line;
  }
  return fmt::format("{} sent {} of the {} bytes of an encrypted hello: {}", program, got, hello.size(),
                     words.empty() ? "(it said nothing)" : words);
}

// rtmpdump offers the encrypted handshake; it completes, and the play that
// follows arrives deciphered.
TEST(ServerConn, EncryptedHandshakeWithRtmpdump) {
  auto program = rtmpdumpProgram();
  if (program.empty()) GTEST_SKIP() << "rtmpdump is not installed";
  lagwell::testing::TempDir dir;
  if (auto why = rtmpdumpCantOfferEncryption(program, dir.path()); !why.empty()) GTEST_SKIP() << why;
  IngestHarness ingest;
  lagwell::testing::Child dump({program, "-q", "-r", fmt::format("rtmpe://127.0.0.1:{}/vod/clip", ingest.port), "-o",
                                (dir / "out.flv").string(), "-m", "5"},
                               dir.path());
  ASSERT_TRUE(ingest.waitDone(20s));
  dump.kill(9);
  EXPECT_FALSE(ingest.publish);
  EXPECT_EQ(ingest.app, "vod");
  EXPECT_EQ(ingest.url.path, "/vod/clip");
  EXPECT_EQ(ingest.end, "play is not supported");
}

}  // namespace
}  // namespace lagwell::rtmp
