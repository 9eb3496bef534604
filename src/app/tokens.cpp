#include "app/tokens.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/text.h"
#include "platform/folders.h"

namespace lagwell::app {
namespace {

constexpr size_t kMinTokenLength = 16;

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

Result<std::string> loadOrMakeToken(const std::filesystem::path& programDir) {
  const auto file = programDir / "token";
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string token(trimSpace(text));
      if (token.size() >= kMinTokenLength) return token;
    }
  }
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no random bytes for the token");
  std::string token = hex(raw, sizeof raw);
  if (auto st = platform::makeDirs(programDir, std::filesystem::perms::owner_all); !st) return st.error();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::errnoError("open " + file.string());
  ::fchmod(fd, 0600);  // an older file may have been readable by others
  const bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  const int err = errno;
  ::close(fd);
  if (!ok) return Error::system("write " + file.string(), std::error_code(err, std::generic_category()));
  return token;
}

std::string viewToken(std::string_view token) {
  const std::string input = "view:" + std::string(token);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return hex(digest, 12);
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
