// In-memory byte streams for driving the RTMP layer without sockets.
#pragma once

#include <vector>

#include "rtmp/conn.h"

namespace lagwell::rtmp::testing {

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return {0, eofError()};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, std::nullopt};
  }
  // As a socket does: first, then on into spare.
  IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) override {
    IoResult r = read(first);
    if (r.ok() && r.n == first.size() && !spare.empty() && pos_ < data_.size()) r.n += read(spare).n;
    return r;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

class MemoryWriter final : public ByteWriter {
 public:
  IoResult write(std::span<const uint8_t> buf) override {
    data.insert(data.end(), buf.begin(), buf.end());
    return {buf.size(), std::nullopt};
  }
  std::vector<uint8_t> data;
};

inline std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

}  // namespace lagwell::rtmp::testing
