#include "support/support.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "base/log.h"
#include "base/path.h"

namespace lagwell::testing {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& text) { return pathFromUtf8(text).wstring(); }

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring w = wide(name);
  const DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(w.c_str(), v.data(), n));
  return utf8FromPath(fs::path(v));
}

// The C library keeps a copy of the environment beside the process's own;
// both are set, so getenv and GetEnvironmentVariableW agree.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring w = wide(name);
  const std::wstring v = value ? wide(*value) : std::wstring();
  ::_wputenv_s(w.c_str(), v.c_str());
  ::SetEnvironmentVariableW(w.c_str(), value ? v.c_str() : nullptr);
}

}  // namespace

bool useTimeZone(const std::string& tz) {
  // The system's zone must keep UTC all year: the bias and the summer one.
  TIME_ZONE_INFORMATION info{};
  const DWORD kind = ::GetTimeZoneInformation(&info);
  return tz == "UTC" && kind != TIME_ZONE_ID_INVALID && info.Bias == 0 &&
         (kind == TIME_ZONE_ID_UNKNOWN || info.DaylightBias == 0);
}

std::optional<unsigned> modeBits(const fs::path&) { return std::nullopt; }

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = fs::path(base) / ("lagwell-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         std::to_string(::GetTickCount64()) + "-" + std::to_string(attempt));
    if (::CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectoryW failed");
}
#else
namespace {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

bool useTimeZone(const std::string& tz) {
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  return true;
}

std::optional<unsigned> modeBits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string() + " failed");
  return st.st_mode & 0777;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "lagwell-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  mutable std::mutex linesMu;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(linesMu);
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { addLogSinkForTest(sink_); }
LogCapture::~LogCapture() { removeLogSinkForTest(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->linesMu);
  return sink_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getEnv(name_)) {
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

std::string readFile(const fs::path& path) {
  // Copied a buffer at a time: a character at a time took half a minute for
  // a sanitized build's program, which the update tests read whole.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace lagwell::testing
