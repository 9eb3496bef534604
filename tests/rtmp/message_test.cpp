#include "rtmp/message.h"

#include <gtest/gtest.h>

#include "rtmp/memory_io.h"

namespace lagwell::rtmp {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::MemoryReader;
using testing::MemoryWriter;

// Chunk-encodes messages the way a peer would send them.
std::vector<uint8_t> wireOf(const std::vector<RawMessage>& messages) {
  MemoryWriter out;
  ChunkWriter w(out);
  for (const auto& m : messages) EXPECT_TRUE(w.write(m).ok());
  return out.data;
}

RawMessage raw(uint8_t type, std::vector<uint8_t> body, uint8_t cs = 3) {
  return RawMessage{cs, 0ms, type, 0, SharedBytes::from(body)};
}

struct Peer {
  explicit Peer(std::vector<uint8_t> in) : mem(std::move(in)), counter(mem), rw(counter, counter, out) {}
  MemoryReader mem;
  CountingReader counter;
  MemoryWriter out;
  MessageReadWriter rw;

  // What this side wrote, read back as messages.
  std::vector<Message> written() {
    MemoryReader r(out.data);
    CountingReader c(r);
    ChunkReader chunks(c, c);
    MessageReader reader(chunks);
    std::vector<Message> msgs;
    for (;;) {
      auto m = reader.read();
      if (!m) break;
      msgs.push_back(std::move(*m));
    }
    return msgs;
  }
};

TEST(Message, UnmarshalCases) {
  struct Case {
    const char* name;
    RawMessage in;
    std::string wantError;
  };
  const Case cases[] = {
      {"video with an empty body is media", raw(9, {}), ""},
      {"audio", raw(8, {1, 2, 3}), ""},
      {"data", raw(18, {2, 0, 0}), ""},
      {"user control needs two bytes", raw(4, {0}), "not enough bytes"},
      {"user control type 5", raw(4, {0, 5, 0, 0, 0, 0}), "invalid user control type: 5"},
      {"undocumented user control 31", raw(4, {0, 31}), ""},
      {"stream begin of the wrong size", raw(4, {0, 0, 0, 0, 1}), "invalid body size"},
      {"set buffer length", raw(4, {0, 3, 0, 0, 0, 1, 0, 0, 0x0b, 0xb8}), ""},
      {"set chunk size of 3 bytes", raw(1, {0, 0, 1}), "invalid body size"},
      {"acknowledge of 5 bytes", raw(3, {0, 0, 0, 0, 1}), "unexpected body size"},
      {"peer bandwidth of 4 bytes", raw(6, {0, 0, 0, 1}), "invalid body size"},
      {"type 7", raw(7, {}), "invalid message type: 7"},
      {"type 17 (AMF3 command)", raw(17, {}), "invalid message type: 17"},
      {"command whose id is a string", raw(20, {2, 0, 1, 'x', 2, 0, 1, 'y', 5}), "invalid command payload"},
      {"command with only name and id", raw(20, {2, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0}), "invalid command payload"},
      {"command with a broken value", raw(20, {2, 0, 9, 'x'}), "buffer is too short"},
  };
  for (const auto& c : cases) {
    auto got = unmarshalMessage(c.in);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
  }
}

TEST(Message, MediaKeepsItsBodyAndHeader) {
  RawMessage in{6, 1234ms, 9, 0x01000000, SharedBytes::from(bytesOf({0x17, 0, 0, 0, 0}))};
  auto got = unmarshalMessage(in);
  ASSERT_TRUE(got.ok());
  const auto& media = std::get<RawMedia>(*got);
  EXPECT_TRUE(media.body.sharesWithForTest(in.body));
  EXPECT_EQ(media.timestamp, 1234ms);
  EXPECT_EQ(media.messageStreamId, 0x01000000u);
  auto back = marshalMessage(media);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->body.sharesWithForTest(in.body));
  EXPECT_EQ(back->chunkStreamId, 6);
}

TEST(Message, ControlMessagesGoOnChunkStream2) {
  const Message msgs[] = {SetChunkSize{4096},        Acknowledge{7},
                          SetWindowAckSize{2500000}, SetPeerBandwidth{2500000, 2},
                          UserControlStreamBegin{1}, UserControlPingResponse{9}};
  for (const auto& m : msgs) {
    auto r = marshalMessage(m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->chunkStreamId, 2);
    EXPECT_EQ(r->messageStreamId, 0u);
    auto back = unmarshalMessage(*r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->index(), m.index());
  }
  // The StreamID of user control events is a plain number: stream 1 is 00 00 00 01.
  auto begin = marshalMessage(UserControlStreamBegin{1});
  EXPECT_EQ(std::vector<uint8_t>(begin->body.span().begin(), begin->body.span().end()), bytesOf({0, 0, 0, 0, 0, 1}));
}

TEST(MessageReadWriter, AnswersPingBeforeReturningIt) {
  Peer p(wireOf({raw(4, {0, 6, 0, 0, 0x04, 0xD2}, 2)}));
  auto got = p.rw.read();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(std::holds_alternative<UserControlPingRequest>(*got));
  auto written = p.written();
  ASSERT_EQ(written.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<UserControlPingResponse>(written[0]));
  EXPECT_EQ(std::get<UserControlPingResponse>(written[0]).serverTime, 1234u);
}

TEST(MessageReadWriter, ChunkSizeAppliesAfterItsOwnMessage) {
  Peer p({});
  ASSERT_TRUE(p.rw.write(SetChunkSize{65536}).ok());
  RawMedia big{.timestamp = 0ms,
               .body = SharedBytes::from(std::vector<uint8_t>(65536 + 4464, 7)),
               .messageStreamId = 0x01000000,
               .chunkStreamId = 6,
               .type = 9};
  ASSERT_TRUE(p.rw.write(big).ok());
  const auto& w = p.out.data;
  // SetChunkSize: 12-byte header and a 4-byte body, one chunk at the old size.
  ASSERT_EQ(w.size(), 16u + 12 + 65536 + 1 + 4464);
  EXPECT_EQ(w[16], 0x06);               // type 0 header of the media
  EXPECT_EQ(w[16 + 12 + 65536], 0xC6);  // one type 3 continuation
}

TEST(MessageReadWriter, PeerSettingsTakeEffect) {
  std::vector<uint8_t> big(300, 3);
  auto wire = wireOf({raw(1, {0, 0, 1, 0}, 2)});  // chunk size 256 from here on
  MemoryWriter rest;
  ChunkWriter w(rest);
  w.setChunkSize(256);
  ASSERT_TRUE(w.write(RawMessage{4, 0ms, 9, 0, SharedBytes::from(big)}).ok());
  ASSERT_TRUE(w.write(raw(3, {0, 0, 0, 99}, 2)).ok());
  wire.insert(wire.end(), rest.data.begin(), rest.data.end());

  Peer p(wire);
  ASSERT_TRUE(p.rw.read().ok());
  auto media = p.rw.read();
  ASSERT_TRUE(media.ok()) << media.error().message();
  EXPECT_EQ(std::get<RawMedia>(*media).body.size(), 300u);
  ASSERT_TRUE(p.rw.read().ok());
  EXPECT_EQ(p.rw.chunkWriterForTest().acknowledgeValueForTest(), 99u);
}

TEST(MessageReadWriter, AbortDropsTheHalfMessage) {
  std::vector<uint8_t> wire = bytesOf({0x04, 0, 0, 0, 0, 0, 200, 9, 0, 0, 0, 0});
  wire.insert(wire.end(), 128, 1);
  auto abort = wireOf({raw(2, {0, 0, 0, 4}, 2)});
  wire.insert(wire.end(), abort.begin(), abort.end());
  auto next = bytesOf({0x04, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 9});
  wire.insert(wire.end(), next.begin(), next.end());
  Peer p(wire);
  auto a = p.rw.read();
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(std::holds_alternative<AbortMessage>(*a));
  auto m = p.rw.read();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(std::get<RawMedia>(*m).body.size(), 1u);
}

TEST(MessageReadWriter, CommandRoundTrip) {
  CommandAMF0 c;
  c.chunkStreamId = 4;
  c.messageStreamId = kPublishMessageStreamID;
  c.name = "publish";
  c.commandId = 5;
  c.arguments = {amf0::Null{}, "key", "live"};
  Peer p({});
  ASSERT_TRUE(p.rw.write(c).ok());
  auto back = p.written();
  ASSERT_EQ(back.size(), 1u);
  const auto& got = std::get<CommandAMF0>(back[0]);
  EXPECT_EQ(got.name, "publish");
  EXPECT_EQ(got.commandId, 5);
  EXPECT_EQ(got.messageStreamId, kPublishMessageStreamID);
  EXPECT_EQ(got.arguments, c.arguments);
  EXPECT_EQ(toString(got),
            "{ChunkStreamID:4 MessageStreamID:16777216 Name:publish CommandID:5 Arguments:[<nil> key live]}");
}

}  // namespace
}  // namespace lagwell::rtmp
