// Buffered reading of a byte stream, 4096 bytes at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "rtmp/conn.h"

namespace lagwell::rtmp {

inline constexpr size_t kBufferSize = 4096;

class BufReader {
 public:
  explicit BufReader(ByteReader& inner, size_t size = kBufferSize) : inner_(inner), buf_(size) {}

  // Fills dst completely. Once the buffer is empty the socket fills dst
  // itself and only what follows lands in the buffer: bodies are not copied.
  IoResult readFull(std::span<uint8_t> dst) {
    size_t done = 0;
    while (done < dst.size()) {
      if (pos_ < end_) {
        size_t n = std::min(end_ - pos_, dst.size() - done);
        std::memcpy(dst.data() + done, buf_.data() + pos_, n);
        pos_ += n;
        done += n;
        continue;
      }
      if (beforeRead) beforeRead();
      const std::span<uint8_t> rest = dst.subspan(done);
      // The buffer is empty: whatever is expected comes from the stream.
      inner_.expect(std::max<uint64_t>(rest.size(), until_ > got_ ? until_ - got_ : 0));
      IoResult r = inner_.readv(rest, std::span(buf_));
      got_ += r.n;
      const size_t direct = std::min(r.n, rest.size());
      done += direct;
      pos_ = 0;
      end_ = r.n - direct;
      if (!r.ok() && r.n == 0) return {done, unexpected(done, *r.error)};
    }
    return {done, std::nullopt};
  }

  Result<uint8_t> readByte() {
    if (pos_ < end_) return buf_[pos_++];
    uint8_t b;
    IoResult r = readFull(std::span(&b, 1));
    if (!r.ok()) return *r.error;
    return b;
  }

  // The caller reads at least n more bytes: a wait for the stream may hold
  // out until they are all there.
  void expect(size_t n) { until_ = got_ - (end_ - pos_) + n; }

  // Called before each read from the stream, which may wait.
  std::function<void()> beforeRead;

 private:
  static Error unexpected(size_t done, const Error& e) { return done > 0 && isEOF(e) ? Error("unexpected EOF") : e; }

  ByteReader& inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t got_ = 0;    // bytes read from the stream so far
  uint64_t until_ = 0;  // the stream position the caller is sure to read up to
};

}  // namespace lagwell::rtmp
