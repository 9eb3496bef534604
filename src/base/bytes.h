// Immutable shared bytes: a media body is allocated once, when it is
// assembled, and from then on every holder (buffer, cursors, writers) shares
// that one allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace lagwell {

class SharedBytes {
 public:
  SharedBytes() = default;

  // Takes over a buffer that the caller filled; nothing is copied.
  SharedBytes(std::shared_ptr<const uint8_t[]> data, size_t size) : data_(std::move(data)), size_(size) {}

  static SharedBytes copyOf(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    auto data = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    return SharedBytes(std::move(data), bytes.size());
  }
  static SharedBytes copyOf(std::string_view text) {
    return copyOf(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  static SharedBytes from(const std::vector<uint8_t>& bytes) { return copyOf(std::span(bytes)); }

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT(google-explicit-constructor)
  uint8_t operator[](size_t i) const { return data_[i]; }

  // True when both share one allocation (no copy was made between them).
  bool sharesWithForTest(const SharedBytes& other) const { return data_ == other.data_ && data_ != nullptr; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace lagwell
