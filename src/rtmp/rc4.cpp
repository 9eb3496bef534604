#include "rtmp/rc4.h"

#include <numeric>
#include <utility>

namespace lagwell::rtmp {

Result<std::unique_ptr<Rc4>> Rc4::create(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > 256) return errorf("rc4: a key of {} bytes", key.size());
  auto rc4 = std::make_unique<Rc4>(Private{});
  auto& s = rc4->s_;
  std::iota(s.begin(), s.end(), uint8_t{0});
  uint8_t j = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    j = static_cast<uint8_t>(j + s[i] + key[i % key.size()]);
    std::swap(s[i], s[j]);
  }
  std::array<uint8_t, 1536> skip{};
  rc4->apply(skip, skip.data());
  return rc4;
}

void Rc4::apply(std::span<const uint8_t> in, uint8_t* out) {
  uint8_t i = i_, j = j_;
  for (size_t k = 0; k < in.size(); ++k) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    out[k] = in[k] ^ s_[static_cast<uint8_t>(s_[i] + s_[j])];
  }
  i_ = i;
  j_ = j;
}

}  // namespace lagwell::rtmp
