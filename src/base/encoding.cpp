/*
 * Converts bytes to hexadecimal and Base64 text and back. The string_view encoders pass their text
 * as bytes to the span overloads, which do the work. Hexadecimal is done by hand; Base64 goes
 * through OpenSSL, with text to decode checked strictly first. Bad input gives an Error and no
 * partial output.
 */
#include "base/encoding.h"

#include <openssl/evp.h>

namespace lagwell {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool base64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Copies nothing: the span is valid only as long as the text behind s.
std::span<const uint8_t> asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string encodeHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string encodeHex(std::string_view bytes) { return encodeHex(asBytes(bytes)); }

Result<std::string> decodeHex(std::string_view hex) {
  // Checked first so that hex[i + 1] below stays in range.
  if (hex.size() % 2 != 0) return Error("odd length hex");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex");
    // "4f" gives 4 << 4 | 15, which is 79.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string encodeBase64(std::span<const uint8_t> bytes) {
  // Four characters for each started group of three bytes: 4 bytes make (4 + 2) / 3 = 2 groups, so
  // 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // The closing NUL that EVP_EncodeBlock writes lands on the string's own terminator; n doesn't
  // count it.
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string encodeBase64(std::string_view bytes) { return encodeBase64(asBytes(bytes)); }

Result<std::string> decodeBase64(std::string_view text) {
  // EVP_DecodeBlock would skip white space and read past a "=" in the
  // middle; only the strict form gets through to it.
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding only closes the last quartet, one or two of it.
      if (i + 2 < text.size() || i % 4 < 2 || (i + 2 == text.size() && text[i + 1] != '=')) {
        return errorf("illegal base64 data at input byte {}", i);
      }
      ++pad;
    } else if (!base64Letter(text[i]) || pad > 0) {
      return errorf("illegal base64 data at input byte {}", i);
    }
  }
  // Names the start of the unfinished quartet: 6 letters give 6 - 2 = byte 4.
  if (text.size() % 4 != 0) return errorf("illegal base64 data at input byte {}", text.size() - text.size() % 4);
  // "TQ==" makes room for 3 bytes; its pad of 2 leaves 1 in the end.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error("illegal base64 data");
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace lagwell
