// Stream keys are stored encrypted for the current user. A Windows build uses
// the data-protection API; here AES-256-GCM with a random per-user key kept in
// a file only the user can read stands for it. Stored blobs are versioned so
// either form can be told apart later.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::platform {

class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  // Encrypts plain text into an opaque blob (raw bytes).
  virtual Result<std::string> protect(std::string_view plain) = 0;
  // Reverses protect; fails for a blob made by another user or damaged.
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// AES-256-GCM under a 32-byte key read from (or created in) keyFile, mode 0600
// in a folder of mode 0700. Blob: version byte 1, 12-byte nonce, ciphertext,
// 16-byte tag.
class FileKeyProtector final : public KeyProtector {
 public:
  explicit FileKeyProtector(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}
  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view blob) override;

 private:
  // Reads the key; create makes one when there is none yet.
  Result<std::string> loadKey(bool create);
  std::filesystem::path keyFile_;
};

// The data-protection API (CryptProtectData) of Windows, under the user's
// logon secret; nothing is kept on disk. Blob: what CryptProtectData made.
class DataProtectionKeyProtector final : public KeyProtector {
 public:
  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view blob) override;
};

// The per-user key file inside the program folder.
inline constexpr const char* kKeyFileName = "stream-keys.key";

// This system's protector for the user whose program folder is programDir:
// the key file there on Linux, the data-protection API on Windows.
std::shared_ptr<KeyProtector> userKeyProtector(const std::filesystem::path& programDir);

}  // namespace lagwell::platform
