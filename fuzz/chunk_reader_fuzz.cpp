// Feeds arbitrary bytes to the chunk reader and the typed message reader on
// top of it: every input must end in an error or messages, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtmp/message.h"

namespace {

class Bytes final : public lagwell::rtmp::ByteReader {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  lagwell::rtmp::IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) return {0, lagwell::rtmp::eofError()};
    // Small reads exercise the buffering paths as a slow socket would.
    size_t n = std::min({buf.size(), size_ - pos_, size_t{997}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Sink final : public lagwell::rtmp::ByteWriter {
 public:
  lagwell::rtmp::IoResult write(std::span<const uint8_t> buf) override { return {buf.size(), std::nullopt}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  lagwell::rtmp::CountingReader counter(in);
  Sink out;
  lagwell::rtmp::MessageReadWriter rw(counter, counter, out);
  rw.chunkReader().setAckWindowSize(64);
  for (int i = 0; i < 10000; ++i) {
    if (!rw.read().ok()) break;
  }
  return 0;
}
