// <windows.h> (through win32_windows.h) before the headers that build on it.
#include "platform/win32_windows.h"

#include <wincrypt.h>

#include "platform/key_protection.h"

namespace lagwell::platform {
namespace {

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

// The blob is what CryptProtectData makes, with no entropy and no
// description: the form settings files of Windows copies already hold.
Result<std::string> DataProtectionKeyProtector::protect(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return lastError("protect the key");
  return takeBlob(out);
}

Result<std::string> DataProtectionKeyProtector::unprotect(std::string_view blob) {
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB out{};
  if (blob.empty() || !::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    // Another user's blob, a damaged one or the Linux build's: to the caller
    // they are all a key that does not open, as on Linux.
    return Error::withCause("the key does not decrypt with this user's key", lastError("CryptUnprotectData"));
  }
  return takeBlob(out);
}

std::shared_ptr<KeyProtector> userKeyProtector(const std::filesystem::path&) {
  return std::make_shared<DataProtectionKeyProtector>();
}

}  // namespace lagwell::platform
