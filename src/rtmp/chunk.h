// The chunk stream: whole raw messages cut into chunks on writing and joined
// from chunks on reading, with the per-chunk-stream header compression.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rtmp/bufio.h"
#include "rtmp/bytecounter.h"
#include "rtmp/rawmessage.h"

namespace lagwell::rtmp {

inline constexpr uint32_t kDefaultChunkSize = 128;
inline constexpr uint32_t kMaxChunkSize = 10485760;
inline constexpr uint32_t kMaxBodySize = 10485760;
inline constexpr uint8_t kMaxChunkStreamID = 63;

class ChunkReader {
 public:
  // counter is the byte counter of the read side (acknowledgements follow it).
  ChunkReader(ByteReader& src, const CountingReader& counter) : in_(src), counter_(counter) {}

  Result<RawMessage> read();
  Status setChunkSize(uint32_t v);
  void setAckWindowSize(uint32_t v) { ackWindowSize_ = v; }
  // Drops the part received of the message in progress on a chunk stream.
  void abortMessage(uint32_t chunkStreamID);

  // Called after a chunk once more than the acknowledgement window has been
  // read since the last acknowledgement; its error ends the read.
  std::function<Status(uint32_t count)> OnAckNeeded;
  uint32_t LastAckCount = 0;

 private:
  struct Stream {
    uint32_t curTimestamp = 0;
    bool curTimestampAvailable = false;
    uint8_t curType = 0;
    uint32_t curMessageStreamID = 0;
    uint32_t curBodyLen = 0;
    std::shared_ptr<uint8_t[]> curBody;  // the message in progress, allocated once
    uint32_t curBodyRecv = 0;
    uint32_t curTimestampDelta = 0;
    bool hasExtendedTimestamp = false;
  };

  std::optional<Error> readChunkBody(Stream& s);
  Result<uint32_t> readU32();

  BufReader in_;
  const CountingReader& counter_;
  uint32_t chunkSize_ = kDefaultChunkSize;
  uint32_t ackWindowSize_ = 0;
  std::array<Stream, kMaxChunkStreamID + 1> streams_{};
};

class ChunkWriter {
 public:
  explicit ChunkWriter(ByteWriter& dst) : out_(dst) {}

  // Writes the whole message and flushes it.
  Status write(const RawMessage& m);
  void setChunkSize(uint32_t v);
  void setWindowAckSize(uint32_t v);
  void setAcknowledgeValue(uint32_t v);
  uint32_t acknowledgeValue() const;

 private:
  struct Stream {
    std::optional<uint32_t> lastMessageStreamID;
    uint8_t lastType = 0;
    uint32_t lastBodyLen = 0;
    std::optional<int64_t> lastTimestamp;
    std::optional<int64_t> lastTimestampDelta;
    bool hasExtendedTimestamp = false;
  };

  mutable std::mutex mu_;  // guards everything below: one whole message at a time
  BufWriter out_;
  uint32_t chunkSize_ = kDefaultChunkSize;
  uint32_t ackWindowSize_ = 0;
  uint32_t AckValue = 0;
  std::array<Stream, kMaxChunkStreamID + 1> streams_{};
};

}  // namespace lagwell::rtmp
