#include "rtmp/chunk.h"

#include "base/big_endian.h"

namespace lagwell::rtmp {
namespace {

constexpr uint32_t kExtendedMark = 0xFFFFFF;

uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

Error bodyTooLarge(uint32_t len) { return errorf("body size ({}) exceeds maximum ({})", len, kMaxBodySize); }

}  // namespace

Result<uint32_t> ChunkReader::readU32() {
  uint8_t b[4];
  if (IoResult r = in_.readFull(b); !r.ok()) return *r.error;
  return be32(b);
}

Status ChunkReader::setChunkSize(uint32_t v) {
  if (v > kMaxChunkSize) return errorf("chunk size ({}) exceeds maximum ({})", v, kMaxChunkSize);
  chunkSize_ = v;
  return okStatus();
}

void ChunkReader::abortMessage(uint32_t chunkStreamID) {
  if (chunkStreamID < 2 || chunkStreamID > kMaxChunkStreamID) return;
  Stream& s = streams_[chunkStreamID];
  if (s.curBodyRecv == 0) return;
  assembling_ -= s.curAlloc;
  s.curAlloc = 0;
  s.curBodyLen = 0;
  s.curBody.reset();
  s.curBodyRecv = 0;
}

// Reads the next piece of the message in progress straight into its body.
Status ChunkReader::readChunkBody(Stream& s) {
  if (s.curBodyRecv == 0 && s.curBodyLen > 0) {
    assembling_ -= s.curAlloc;
    s.curAlloc = 0;
    if (assembling_ + s.curBodyLen > kMaxAssembling) {
      return errorf("unfinished messages would hold {} bytes, over the limit of {}", assembling_ + s.curBodyLen,
                    kMaxAssembling);
    }
    // One allocation per message, filled in place: the body is never copied again.
    s.curBody = std::make_shared_for_overwrite<uint8_t[]>(s.curBodyLen);
    s.curAlloc = s.curBodyLen;
    assembling_ += s.curAlloc;
  }
  uint32_t n = std::min(chunkSize_, s.curBodyLen - s.curBodyRecv);
  if (n == 0) return {};
  in_.expect(owed(s));
  if (IoResult r = in_.readFull(std::span(s.curBody.get() + s.curBodyRecv, n)); !r.ok()) return *r.error;
  s.curBodyRecv += n;
  return {};
}

uint64_t ChunkReader::owed(const Stream& s) const {
  const uint64_t body = s.curBodyLen - s.curBodyRecv;
  const uint64_t chunks = chunkSize_ == 0 ? 1 : (body + chunkSize_ - 1) / chunkSize_;
  return body + (chunks > 0 ? chunks - 1 : 0);
}

// A media message's first chunk: a header of 8 bytes or more, and a byte of
// body at least.
constexpr size_t kMediaStart = 9;

Result<RawMessage> ChunkReader::read() {
  for (;;) {
    // Between chunks of a message the peer owes the rest of it.
    if (last_ != nullptr && last_->curBodyRecv != 0) {
      in_.expect(owed(*last_) + 1);
    } else if (whole_) {
      in_.expect(kMediaStart);
    }
    auto first = in_.readByte();
    if (!first) return first.error();
    uint8_t chunkType = *first >> 6;
    uint8_t csid = *first & 0x3f;
    if (csid < 2) return Error("extended chunk stream IDs are not supported (yet)");
    Stream& s = streams_[csid];
    last_ = &s;

    switch (chunkType) {
      case 0: {
        if (s.curBodyRecv != 0) return Error("received type 0 chunk but expected type 3 chunk");
        uint8_t h[11];
        if (IoResult r = in_.readFull(h); !r.ok()) return *r.error;
        uint32_t ts = be24(h);
        uint32_t len = be24(h + 3);
        if (ts == kExtendedMark) {
          auto ext = readU32();
          if (!ext) return ext.error();
          ts = *ext;
        }
        if (len > kMaxBodySize) return bodyTooLarge(len);
        s.curMessageStreamID = be32(h + 7);
        s.curType = h[6];
        s.curTimestamp = ts;
        s.curTimestampAvailable = true;
        s.curTimestampDelta = 0;
        s.curBodyLen = len;
        s.hasExtendedTimestamp = ts >= kExtendedMark;
        break;
      }
      case 1: {
        if (!s.curTimestampAvailable) return Error("received type 1 chunk without previous chunk");
        if (s.curBodyRecv != 0) return Error("received type 1 chunk but expected type 3 chunk");
        uint8_t h[7];
        if (IoResult r = in_.readFull(h); !r.ok()) return *r.error;
        uint32_t delta = be24(h);
        uint32_t len = be24(h + 3);
        if (delta == kExtendedMark) {
          auto ext = readU32();
          if (!ext) return ext.error();
          delta = *ext;
        }
        if (len > kMaxBodySize) return bodyTooLarge(len);
        s.curType = h[6];
        s.curTimestamp += delta;
        s.curTimestampDelta = delta;
        s.curBodyLen = len;
        s.hasExtendedTimestamp = delta >= kExtendedMark;
        break;
      }
      case 2: {
        if (!s.curTimestampAvailable) return Error("received type 2 chunk without previous chunk");
        if (s.curBodyRecv != 0) return Error("received type 2 chunk but expected type 3 chunk");
        uint8_t h[3];
        if (IoResult r = in_.readFull(h); !r.ok()) return *r.error;
        uint32_t delta = be24(h);
        if (delta == kExtendedMark) {
          auto ext = readU32();
          if (!ext) return ext.error();
          delta = *ext;
        }
        s.curTimestamp += delta;
        s.curTimestampDelta = delta;
        s.hasExtendedTimestamp = delta >= kExtendedMark;
        break;
      }
      default: {
        if (s.hasExtendedTimestamp) {
          if (auto ext = readU32(); !ext) return ext.error();
        }
        if (s.curBodyRecv == 0) {
          if (!s.curTimestampAvailable) return Error("received type 3 chunk without previous chunk");
          s.curTimestamp += s.curTimestampDelta;
        }
        break;
      }
    }

    if (auto st = readChunkBody(s); !st) return st.error();

    if (ackWindowSize_ != 0) {
      auto n = static_cast<uint32_t>(counter_.count());
      if (n - lastAckCount > ackWindowSize_) {
        if (onAckNeeded) {
          if (auto st = onAckNeeded(n); !st) return st.error();
        }
        lastAckCount += ackWindowSize_;
      }
    }

    if (s.curBodyRecv == s.curBodyLen) {
      RawMessage m;
      m.chunkStreamId = csid;
      m.timestamp = std::chrono::milliseconds(s.curTimestamp);
      m.type = s.curType;
      m.messageStreamId = s.curMessageStreamID;
      m.body = SharedBytes(std::move(s.curBody), s.curBodyLen);
      assembling_ -= s.curAlloc;
      s.curAlloc = 0;
      s.curBodyRecv = 0;
      return m;
    }
  }
}

void ChunkWriter::setChunkSize(uint32_t v) {
  MutexLock lock(mu_);
  chunkSize_ = v == 0 ? 1 : v;
}

void ChunkWriter::setWindowAckSize(uint32_t v) {
  MutexLock lock(mu_);
  ackWindowSize_ = v;
}

void ChunkWriter::setAcknowledgeValue(uint32_t v) {
  MutexLock lock(mu_);
  ackValue_ = v;
}

uint32_t ChunkWriter::acknowledgeValueForTest() const {
  MutexLock lock(mu_);
  return ackValue_;
}

Status ChunkWriter::write(const RawMessage& m) {
  MutexLock lock(mu_);
  if (auto st = add(m); !st) return st;
  return send();
}

Status ChunkWriter::queue(const RawMessage& m) {
  MutexLock lock(mu_);
  if (auto st = add(m); !st) return st;
  return queued_ >= kQueueBytes ? send() : okStatus();
}

Status ChunkWriter::flush() {
  MutexLock lock(mu_);
  return send();
}

Status ChunkWriter::send() {
  if (pieces_.empty()) return okStatus();
  for (const Piece& p : pieces_) {
    parts_.emplace_back(p.data != nullptr ? p.data + p.off : headers_.data() + p.off, p.len);
  }
  IoResult r = out_.writev(parts_);
  // What did not leave is dropped: the connection is unusable after an error.
  parts_.clear();
  pieces_.clear();
  headers_.clear();
  held_.clear();
  queued_ = 0;
  if (!r.ok()) return *r.error;
  return okStatus();
}

// Consecutive header bytes (small messages without a body) join one piece.
void ChunkWriter::addHeader(const uint8_t* h, size_t n) {
  if (!pieces_.empty() && pieces_.back().data == nullptr &&
      pieces_.back().off + pieces_.back().len == headers_.size()) {
    pieces_.back().len += n;
  } else {
    pieces_.push_back(Piece{nullptr, headers_.size(), n});
  }
  headers_.insert(headers_.end(), h, h + n);
  queued_ += n;
}

Status ChunkWriter::add(const RawMessage& m) {
  if (m.chunkStreamId < 2 || m.chunkStreamId > kMaxChunkStreamID) {
    return errorf("invalid chunk stream id ({})", m.chunkStreamId);
  }
  if (m.body.size() > 0xFFFFFF) return errorf("body size ({}) exceeds maximum ({})", m.body.size(), 0xFFFFFF);
  Stream& s = streams_[m.chunkStreamId];
  const int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(m.timestamp).count();
  std::optional<int64_t> delta;
  if (s.lastTimestamp && t - *s.lastTimestamp >= 0) delta = t - *s.lastTimestamp;
  const auto bodyLen = static_cast<uint32_t>(m.body.size());

  uint8_t header[1 + 11 + 4];
  size_t hl = 0;
  int type;
  if (!s.lastMessageStreamID || !delta || *s.lastMessageStreamID != m.messageStreamId) {
    type = 0;
  } else if (m.type == s.lastType && bodyLen == s.lastBodyLen) {
    type = s.lastTimestampDelta && *s.lastTimestampDelta == *delta ? 3 : 2;
  } else {
    type = 1;
  }
  header[hl++] = static_cast<uint8_t>(type << 6 | m.chunkStreamId);
  if (type == 0) {
    auto wireT = static_cast<uint32_t>(t);
    s.hasExtendedTimestamp = t >= kExtendedMark;
    put24(header + hl, s.hasExtendedTimestamp ? kExtendedMark : wireT);
    put24(header + hl + 3, bodyLen);
    header[hl + 6] = m.type;
    put32(header + hl + 7, m.messageStreamId);
    hl += 11;
    if (s.hasExtendedTimestamp) {
      put32(header + hl, wireT);
      hl += 4;
    }
  } else if (type == 1 || type == 2) {
    auto wireDelta = static_cast<uint32_t>(*delta);
    s.hasExtendedTimestamp = *delta >= kExtendedMark;
    put24(header + hl, s.hasExtendedTimestamp ? kExtendedMark : wireDelta);
    hl += 3;
    if (type == 1) {
      put24(header + hl, bodyLen);
      header[hl + 3] = m.type;
      hl += 4;
    }
    if (s.hasExtendedTimestamp) {
      put32(header + hl, wireDelta);
      hl += 4;
    }
  } else if (s.hasExtendedTimestamp) {
    put32(header + hl, 0);
    hl += 4;
  }

  // Type 3 headers of the further pieces: the basic header and, after an
  // extended timestamp, four zero bytes.
  const uint8_t cont[5] = {static_cast<uint8_t>(3 << 6 | m.chunkStreamId), 0, 0, 0, 0};
  const size_t contLen = s.hasExtendedTimestamp ? 5 : 1;
  std::span<const uint8_t> body = m.body.span();
  size_t off = 0;
  bool firstPiece = true;
  do {
    size_t n = std::min<size_t>(chunkSize_, body.size() - off);
    if (firstPiece) {
      addHeader(header, hl);
    } else {
      addHeader(cont, contLen);
    }
    if (n > 0) {
      pieces_.push_back(Piece{body.data(), off, n});
      queued_ += n;
    }
    off += n;
    firstPiece = false;
  } while (off < body.size());
  if (!body.empty()) held_.push_back(m.body);

  s.lastMessageStreamID = m.messageStreamId;
  s.lastType = m.type;
  s.lastBodyLen = bodyLen;
  s.lastTimestamp = t;
  // After a type 0 header the peer adds nothing for a following type 3
  // header, so the delta to repeat is 0 whatever the clock did.
  s.lastTimestampDelta = type == 0 ? std::optional<int64_t>(0) : delta;
  return okStatus();
}

}  // namespace lagwell::rtmp
