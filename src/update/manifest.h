// The release manifest: what it holds, the text its signature covers, and
// every check made before a release is trusted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lagwell::update {

struct Release {
  std::string version;
  std::string url;
  std::string sha256;  // 64 hexadecimal digits, either case
  int64_t size = 0;
  std::string notes;  // shown to the user; not signed
  std::string sig;    // standard Base64 of the Ed25519 signature
};

using PublicKey = std::array<uint8_t, 32>;
using Keys = std::vector<PublicKey>;

inline constexpr int64_t kMaxReleaseSize = 209'715'200;
inline constexpr size_t kMaxManifest = 64 * 1024;

// Keys written as 64 hexadecimal digits each; "bad release key" otherwise.
Result<Keys> parseKeys(const std::vector<std::string>& hex);

// The signed text: the notes and the signature are not part of it.
std::string signedText(const Release& r);

// Version, download address (https on host or a subdomain of it when host is
// not empty), digest, size and signature, in that order.
Status checkRelease(const Keys& keys, std::string_view host, const Release& r);

// GET of the manifest; at most its first 64 KiB are read.
Result<Release> fetchRelease(const std::string& address);

}  // namespace lagwell::update
