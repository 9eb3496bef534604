// The chunk stream: whole raw messages cut into chunks on writing and joined
// from chunks on reading, with the per-chunk-stream header compression.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "rtmp/bufio.h"
#include "rtmp/bytecounter.h"
#include "rtmp/rawmessage.h"

namespace lagwell::rtmp {

inline constexpr uint32_t kDefaultChunkSize = 128;
inline constexpr uint32_t kMaxChunkSize = 10485760;
inline constexpr uint32_t kMaxBodySize = 10485760;
// What one connection may hold of messages it has begun and not finished,
// over all chunk streams: one message of the largest size and a few MiB.
inline constexpr uint64_t kMaxAssembling = kMaxBodySize + (4u << 20);
inline constexpr uint8_t kMaxChunkStreamID = 63;
// Reads take whatever the socket holds up to this much: a few calls per
// video frame rather than two per chunk.
inline constexpr size_t kReadBuffer = 64 * 1024;

class ChunkReader {
 public:
  // counter is the byte counter of the read side (acknowledgements follow it).
  ChunkReader(ByteReader& src, const CountingReader& counter) : in_(src, kReadBuffer), counter_(counter) {}

  Result<RawMessage> read();
  Status setChunkSize(uint32_t v);
  void setAckWindowSize(uint32_t v) { ackWindowSize_ = v; }
  // Called before each read from the stream, which may wait: what came in
  // so far is all there is for now.
  void beforeRead(std::function<void()> f) { in_.beforeRead = std::move(f); }
  // Drops the part received of the message in progress on a chunk stream.
  void abortMessage(uint32_t chunkStreamID);
  // While media flows, a read waits for a message's header together with
  // the start of its body: a publisher that sends the header alone wakes the
  // reader once, not twice. A control message smaller than that may wait
  // for the next frame.
  void awaitWholeMessages(bool on) { whole_ = on; }

  // Called after a chunk once more than the acknowledgement window has been
  // read since the last acknowledgement; its error ends the read.
  std::function<Status(uint32_t count)> onAckNeeded;
  uint32_t lastAckCount = 0;

 private:
  struct Stream {
    uint32_t curTimestamp = 0;
    bool curTimestampAvailable = false;
    uint8_t curType = 0;
    uint32_t curMessageStreamID = 0;
    uint32_t curBodyLen = 0;
    std::shared_ptr<uint8_t[]> curBody;  // the message in progress, allocated once
    uint32_t curBodyRecv = 0;
    uint32_t curAlloc = 0;  // size of curBody, counted in assembling_
    uint32_t curTimestampDelta = 0;
    bool hasExtendedTimestamp = false;
  };

  Status readChunkBody(Stream& s);
  // What the peer still has to send of the message in progress on s: its
  // body and a header byte per chunk after this one.
  uint64_t owed(const Stream& s) const;
  Result<uint32_t> readU32();

  BufReader in_;
  const CountingReader& counter_;
  uint32_t chunkSize_ = kDefaultChunkSize;
  uint32_t ackWindowSize_ = 0;
  uint64_t assembling_ = 0;  // body bytes allocated for unfinished messages
  bool whole_ = false;
  const Stream* last_ = nullptr;  // the stream of the last chunk read
  std::array<Stream, kMaxChunkStreamID + 1> streams_{};
};

class ChunkWriter {
 public:
  explicit ChunkWriter(ByteWriter& dst) : out_(dst) {}

  // Writes the whole message and everything queued before it.
  Status write(const RawMessage& m);
  // Adds the message to what goes out with the next flush, in one call of
  // the writer; past kQueueBytes it goes out at once.
  Status queue(const RawMessage& m);
  Status flush();
  void setChunkSize(uint32_t v);
  void setWindowAckSize(uint32_t v);
  void setAcknowledgeValue(uint32_t v);
  uint32_t acknowledgeValueForTest() const;

 private:
  struct Stream {
    std::optional<uint32_t> lastMessageStreamID;
    uint8_t lastType = 0;
    uint32_t lastBodyLen = 0;
    std::optional<int64_t> lastTimestamp;
    std::optional<int64_t> lastTimestampDelta;
    bool hasExtendedTimestamp = false;
  };

  // Headers and body pieces of queued messages: a piece is a header (its
  // place in headers_) or a part of a held body.
  struct Piece {
    const uint8_t* data;  // nullptr: headers_[off, off + len)
    size_t off, len;
  };
  static constexpr size_t kQueueBytes = 512 * 1024;

  Status add(const RawMessage& m) REQUIRES(mu_);
  Status send() REQUIRES(mu_);
  void addHeader(const uint8_t* h, size_t n) REQUIRES(mu_);

  mutable Mutex mu_;  // one whole message at a time
  ByteWriter& out_;
  std::vector<uint8_t> headers_ GUARDED_BY(mu_);
  std::vector<Piece> pieces_ GUARDED_BY(mu_);
  std::vector<SharedBytes> held_ GUARDED_BY(mu_);  // bodies of queued messages, alive until sent
  size_t queued_ GUARDED_BY(mu_) = 0;
  // Kept between sends: its room is reused, not allocated per write.
  std::vector<std::span<const uint8_t>> parts_ GUARDED_BY(mu_);
  uint32_t chunkSize_ GUARDED_BY(mu_) = kDefaultChunkSize;
  uint32_t ackWindowSize_ GUARDED_BY(mu_) = 0;
  uint32_t ackValue_ GUARDED_BY(mu_) = 0;
  std::array<Stream, kMaxChunkStreamID + 1> streams_ GUARDED_BY(mu_){};
};

}  // namespace lagwell::rtmp
