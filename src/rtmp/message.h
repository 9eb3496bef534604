// Typed RTMP messages over the chunk stream, and the protocol chores every
// connection has: acknowledgements, ping answers, chunk size and window
// changes. Audio, video and data messages stay RawMedia, never decoded here.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/mutex.h"
#include "rtmp/amf0.h"
#include "rtmp/chunk.h"

namespace lagwell::rtmp {

enum MessageType : uint8_t {
  kTypeSetChunkSize = 1,
  kTypeAbortMessage = 2,
  kTypeAcknowledge = 3,
  kTypeUserControl = 4,
  kTypeSetWindowAckSize = 5,
  kTypeSetPeerBandwidth = 6,
  kTypeAudio = 8,
  kTypeVideo = 9,
  kTypeDataAMF0 = 18,
  kTypeCommandAMF0 = 20,
};

// Message stream 1 as this layer writes it (the wire bytes 01 00 00 00).
inline constexpr uint32_t kPublishMessageStreamID = 0x01000000;

struct SetChunkSize {
  uint32_t value = 0;
};
struct AbortMessage {
  uint32_t chunkStreamId = 0;
};
struct Acknowledge {
  uint32_t value = 0;
};
struct SetWindowAckSize {
  uint32_t value = 0;
};
struct SetPeerBandwidth {
  uint32_t value = 0;
  uint8_t type = 0;  // 0 hard, 1 soft, 2 dynamic
};
struct UserControlStreamBegin {
  uint32_t streamId = 0;
};
struct UserControlStreamEOF {
  uint32_t streamId = 0;
};
struct UserControlStreamDry {
  uint32_t streamId = 0;
};
struct UserControlSetBufferLength {
  uint32_t streamId = 0;
  uint32_t bufferLength = 0;  // milliseconds
};
struct UserControlStreamIsRecorded {
  uint32_t streamId = 0;
};
struct UserControlPingRequest {
  uint32_t serverTime = 0;
};
struct UserControlPingResponse {
  uint32_t serverTime = 0;
};
// Event types 31 and 32 that some servers send: read and ignored.
struct UserControlUndocumented {};

// One audio (8), video (9) or AMF0 data (18) message, byte for byte. The
// fields are ordered so the record packs into 40 bytes: the buffer keeps one
// per packet.
struct RawMedia {
  std::chrono::nanoseconds timestamp{0};
  SharedBytes body;
  uint32_t messageStreamId = 0;
  uint8_t chunkStreamId = 0;
  uint8_t type = 0;
};

struct CommandAMF0 {
  uint8_t chunkStreamId = 0;
  uint32_t messageStreamId = 0;
  std::string name;
  int64_t commandId = 0;  // transaction id
  amf0::Data arguments;
};

using Message =
    std::variant<SetChunkSize, AbortMessage, Acknowledge, SetWindowAckSize, SetPeerBandwidth, UserControlStreamBegin,
                 UserControlStreamEOF, UserControlStreamDry, UserControlSetBufferLength, UserControlStreamIsRecorded,
                 UserControlPingRequest, UserControlPingResponse, UserControlUndocumented, RawMedia, CommandAMF0>;

Result<Message> unmarshalMessage(const RawMessage& raw);
Result<RawMessage> marshalMessage(const Message& m);

// "{ChunkStreamID:3 MessageStreamID:0 Name:connect CommandID:1 Arguments:[...]}"
std::string toString(const CommandAMF0& c);

class MessageReader {
 public:
  explicit MessageReader(ChunkReader& chunks) : chunks_(chunks) {}
  // The next typed message; chunk size, abort and window messages take
  // effect on the chunk reader before it is returned.
  Result<Message> read();

 private:
  ChunkReader& chunks_;
};

class MessageWriter {
 public:
  explicit MessageWriter(ChunkWriter& chunks) : chunks_(chunks) {}
  // Writes one message; a chunk size or window announced by it applies
  // from the next message on.
  Status write(const Message& m);
  // Queues media to go out with the next flush (or write) in one call.
  Status queue(const RawMedia& m);
  Status flush();

 private:
  Mutex mu_;  // guards whole messages with the settings they change
  ChunkWriter& chunks_;
};

// The typed reader and writer of one connection. Reading answers pings and
// records acknowledgements; the chunk reader's acknowledgements are written
// through the writer.
class MessageReadWriter {
 public:
  MessageReadWriter(ByteReader& r, const CountingReader& counter, ByteWriter& w);
  MessageReadWriter(const MessageReadWriter&) = delete;
  MessageReadWriter& operator=(const MessageReadWriter&) = delete;

  Result<Message> read();
  Status write(const Message& m) { return writer_.write(m); }
  Status queue(const RawMedia& m) { return writer_.queue(m); }
  Status flush() { return writer_.flush(); }
  MessageWriter& writer() { return writer_; }
  ChunkReader& chunkReader() { return chunkReader_; }
  ChunkWriter& chunkWriterForTest() { return chunkWriter_; }

 private:
  ChunkReader chunkReader_;
  ChunkWriter chunkWriter_;
  MessageReader reader_;
  MessageWriter writer_;
};

}  // namespace lagwell::rtmp
