// Bytes as text: hexadecimal and standard Base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell {

// Lower-case hexadecimal, two digits a byte.
std::string encodeHex(std::span<const uint8_t> bytes);
std::string encodeHex(std::string_view bytes);

// Hexadecimal of either case; "odd length hex" or "invalid hex" otherwise.
Result<std::string> decodeHex(std::string_view hex);

// Standard Base64 with padding.
std::string encodeBase64(std::span<const uint8_t> bytes);
std::string encodeBase64(std::string_view bytes);

// Standard Base64 with padding and nothing else: no white space, no
// missing padding. The error names the first byte that is wrong.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace lagwell
