#include "app/tokens.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace lagwell::app {
namespace {

constexpr size_t kMinTokenLength = 16;

}  // namespace

Result<std::string> loadOrMakeToken(const std::filesystem::path& programDir) {
  const auto file = programDir / "token";
  if (auto text = platform::readFile(file)) {
    std::string token(trimSpace(*text));
    if (token.size() >= kMinTokenLength) return token;
  }
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no random bytes for the token");
  std::string token = encodeHex(raw);
  if (auto st = platform::makeDirs(programDir, std::filesystem::perms::owner_all); !st) return st.error();
  // Private also when an older, shorter token file was readable by others.
  if (auto st = platform::writeFile(file, token, platform::FileMode::Private); !st) return st.error();
  return token;
}

std::string viewToken(std::string_view token) {
  const std::string input = "view:" + std::string(token);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return encodeHex(std::span(digest, 12));
}

bool tokenMatches(std::string_view given, std::string_view wanted) {
  if (given.size() != wanted.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ wanted[i]);
  }
  return diff == 0;
}

}  // namespace lagwell::app
