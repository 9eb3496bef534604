#include "support/support.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/this_process.h"

namespace lagwell::testing {

std::optional<unsigned> modeBits(const fs::path& path) {
  auto bits = platform::fileModeBits(path);
  if (!bits) throw std::runtime_error(bits.error().message());
  return *bits;
}

TempDir::TempDir() {
  auto dir = platform::createTempDir(platform::tempDir(), "lagwell-test-");
  if (!dir) throw std::runtime_error(dir.error().message());
  path_ = *dir;
}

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

namespace {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    platform::setEnvironment(name, *value);
  } else {
    platform::unsetEnvironment(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::environmentVariable(name_)) {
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
