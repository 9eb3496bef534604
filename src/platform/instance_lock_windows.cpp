#include <cwctype>

#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// "Local\Lagwell" for the program folder's lock. A lock file elsewhere (a
// test's own folder) gets a name of its own from its path, so that it is
// one lock per file as on Linux; FNV-1a keeps the name the same in every
// build.
std::wstring mutexName(const std::filesystem::path& file) {
  std::wstring path = std::filesystem::absolute(file).lexically_normal().wstring();
  for (auto& c : path) c = static_cast<wchar_t>(std::towlower(c));
  if (const auto dir = programDir()) {
    std::wstring own = (*dir / kLockFileName).lexically_normal().wstring();
    for (auto& c : own) c = static_cast<wchar_t>(std::towlower(c));
    if (path == own) return L"Local\\Lagwell";
  }
  uint64_t h = 1469598103934665603ull;
  for (const wchar_t c : path) {
    h ^= static_cast<uint16_t>(c);
    h *= 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = L"0123456789abcdef"[h & 15];
  hex[16] = L'\0';
  return std::wstring(L"Local\\Lagwell-") + hex;
}

}  // namespace

// The system removes the mutex with the last handle to it, so a copy that
// ended however it ended leaves nothing behind. No file is touched.
Result<std::unique_ptr<InstanceLock>> InstanceLock::tryAcquire(const std::filesystem::path& file) {
  const std::wstring name = mutexName(file);
  const HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (h == nullptr) return lastError("lock " + utf8FromWide(name));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return std::unique_ptr<InstanceLock>();
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(Fd(fromHandle(h))));
}

}  // namespace lagwell::platform
