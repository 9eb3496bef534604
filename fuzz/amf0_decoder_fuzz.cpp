// Decodes arbitrary bytes as AMF0; what decodes must encode to the same size
// and decode again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtmp/amf0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace amf0 = lagwell::rtmp::amf0;
  auto values = amf0::unmarshal(std::span(data, size));
  if (!values) return 0;
  auto bytes = amf0::marshal(*values);
  if (!bytes) return 0;
  if (bytes->size() != amf0::marshalSize(*values)) std::abort();
  auto again = amf0::unmarshal(*bytes);
  if (!again) std::abort();
  // NaN numbers compare unequal to themselves; compare the bytes instead.
  auto bytes2 = amf0::marshal(*again);
  if (!bytes2 || *bytes2 != *bytes) std::abort();
  (void)amf0::toString(*values);
  return 0;
}
