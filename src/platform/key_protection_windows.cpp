// <windows.h> (through win32.h) before the headers that build on it.
#include "platform/win32.h"

#include <wincrypt.h>

#include "platform/key_protection.h"

namespace lagwell::platform {
namespace {

constexpr unsigned char kVersion = 2;

// Another program of the same user must know this to open a blob.
constexpr char kEntropy[] = "Lagwell stream keys";

DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string takeBlob(DATA_BLOB& b) {
  std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
  ::SecureZeroMemory(b.pbData, b.cbData);
  ::LocalFree(b.pbData);
  return out;
}

}  // namespace

Result<std::string> DataProtectionKeyProtector::protect(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB entropy = blobOf(std::string_view(kEntropy, sizeof kEntropy - 1));
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return lastError("protect the key");
  return std::string(1, static_cast<char>(kVersion)) + takeBlob(out);
}

Result<std::string> DataProtectionKeyProtector::unprotect(std::string_view blob) {
  if (blob.size() < 2 || static_cast<unsigned char>(blob[0]) != kVersion) {
    return Error("not a saved key of this program");
  }
  DATA_BLOB in = blobOf(blob.substr(1));
  DATA_BLOB entropy = blobOf(std::string_view(kEntropy, sizeof kEntropy - 1));
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    // Another user's blob, a damaged one or one of another program: to the
    // caller they are all a key that does not open, as on Linux.
    return Error::withCause("the key does not decrypt with this user's key", lastError("CryptUnprotectData"));
  }
  return takeBlob(out);
}

}  // namespace lagwell::platform
