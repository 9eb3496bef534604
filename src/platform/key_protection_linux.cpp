#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/key_protection.h"

namespace lagwell::platform {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Status writeNewKeyFile(const std::filesystem::path& file, const std::string& key) {
  if (auto st = makeDirs(file.parent_path(), std::filesystem::perms::owner_all); !st) return st;
  // Written under a unique name and linked into place, so two copies starting
  // at once agree on one key.
  std::string tmpl = (file.parent_path() / ".key-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Error::errnoError("create key file");
  ::fchmod(fd, 0600);
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  Status st;
  if (!written) {
    st = Error::errnoError("write key file");
  } else if (::link(tmpl.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    st = Error::errnoError("create key file");
  }
  ::unlink(tmpl.c_str());
  return st;
}

}  // namespace

Result<std::string> FileKeyProtector::loadKey(bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto key = readFile(keyFile_)) {
      if (key->size() != kKeySize) return Error("the key file " + keyFile_.string() + " is damaged");
      return key;
    }
    if (!create) return Error("no key file " + keyFile_.string());
    std::string key(kKeySize, '\0');
    if (RAND_bytes(bytes(key), static_cast<int>(key.size())) != 1) return Error("no random bytes for a new key");
    if (auto st = writeNewKeyFile(keyFile_, key); !st) return st.error();
  }
  return Error("can't read the key file " + keyFile_.string());
}

Result<std::string> FileKeyProtector::protect(std::string_view plain) {
  auto key = loadKey(true);
  if (!key) return key.error();
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes(out) + 1;
  if (RAND_bytes(nonce, kNonceSize) != 1) return Error("no random bytes for a nonce");
  auto ctx = newCtx();
  int len = 0;
  unsigned char* cipher = nonce + kNonceSize;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()) != 1) {
    return Error("AES-GCM encryption failed");
  }
  return out;
}

Result<std::string> FileKeyProtector::unprotect(std::string_view blob) {
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kVersion) {
    return Error("not a saved key of this program");
  }
  auto key = loadKey(false);
  if (!key) return key.error();
  const std::string_view nonce = blob.substr(1, kNonceSize);
  const std::string_view cipher = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string plain(cipher.size(), '\0');
  auto ctx = newCtx();
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) != 1) {
    return Error("the key does not decrypt with this user's key");
  }
  return plain;
}

std::shared_ptr<KeyProtector> userKeyProtector(const std::filesystem::path& programDir) {
  return std::make_shared<FileKeyProtector>(programDir / kKeyFileName);
}

}  // namespace lagwell::platform
