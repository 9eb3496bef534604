// Byte counters around a connection's two directions. They are put around
// the socket before the handshake, so the counts include its bytes (and, on
// an encrypted connection, count the enciphered bytes).
#pragma once

#include <atomic>
#include <cstdint>

#include "rtmp/conn.h"

namespace lagwell::rtmp {

class CountingReader final : public ByteReader {
 public:
  explicit CountingReader(ByteReader& inner) : inner_(inner) {}
  IoResult read(std::span<uint8_t> buf) override {
    IoResult r = inner_.read(buf);
    count_.fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }
  IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) override {
    IoResult r = inner_.readv(first, spare);
    count_.fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }
  void expect(size_t bytes) override { inner_.expect(bytes); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  ByteReader& inner_;
  std::atomic<uint64_t> count_{0};
};

class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(ByteWriter& inner) : inner_(inner) {}
  IoResult write(std::span<const uint8_t> buf) override {
    IoResult r = inner_.write(buf);
    count_.fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }
  IoResult writev(std::span<const std::span<const uint8_t>> parts) override {
    IoResult r = inner_.writev(parts);
    count_.fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  ByteWriter& inner_;
  std::atomic<uint64_t> count_{0};
};

struct CountingReadWriter {
  CountingReadWriter(ByteReader& r, ByteWriter& w) : reader(r), writer(w) {}
  CountingReader reader;
  CountingWriter writer;
};

}  // namespace lagwell::rtmp
