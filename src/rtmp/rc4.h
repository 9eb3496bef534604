// RC4 over the counted socket of an encrypted connection: what is read is
// deciphered with one key, what is written enciphered with the other. Each
// keystream is first advanced by 1536 bytes, as peers of that handshake do.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "rtmp/conn.h"

namespace lagwell::rtmp {

// The cipher is our own: OpenSSL keeps RC4 in its legacy provider, a
// module that a system may not have (the Windows build has none).
class Rc4 {
  struct Private {};

 public:
  explicit Rc4(Private) {}
  // Fails on an empty key or one longer than 256 bytes.
  static Result<std::unique_ptr<Rc4>> create(std::span<const uint8_t> key);
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  // out may be in.data().
  void apply(std::span<const uint8_t> in, uint8_t* out);

 private:
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0, j_ = 0;
};

class Rc4Reader final : public ByteReader {
 public:
  Rc4Reader(ByteReader& inner, std::unique_ptr<Rc4> rc4) : inner_(inner), rc4_(std::move(rc4)) {}
  IoResult read(std::span<uint8_t> buf) override {
    IoResult r = inner_.read(buf);
    if (r.n > 0) rc4_->apply(buf.subspan(0, r.n), buf.data());
    return r;
  }
  // The keystream runs on from first into spare, in the order they filled.
  IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) override {
    IoResult r = inner_.readv(first, spare);
    const size_t head = std::min(r.n, first.size());
    if (head > 0) rc4_->apply(first.subspan(0, head), first.data());
    if (r.n > head) rc4_->apply(spare.subspan(0, r.n - head), spare.data());
    return r;
  }
  void expect(size_t bytes) override { inner_.expect(bytes); }

 private:
  ByteReader& inner_;
  std::unique_ptr<Rc4> rc4_;
};

class Rc4Writer final : public ByteWriter {
 public:
  Rc4Writer(ByteWriter& inner, std::unique_ptr<Rc4> rc4) : inner_(inner), rc4_(std::move(rc4)) {}
  IoResult write(std::span<const uint8_t> buf) override {
    scratch_.resize(buf.size());
    rc4_->apply(buf, scratch_.data());
    return inner_.write(scratch_);
  }

 private:
  ByteWriter& inner_;
  std::unique_ptr<Rc4> rc4_;
  std::vector<uint8_t> scratch_;
};

}  // namespace lagwell::rtmp
