// What the settings tests share: a key protector that keeps everything in
// memory, a store opened in its own temporary folder, and a way in to the
// store's internal rules.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/local_time.h"
#include "settings/settings.h"
#include "support/support.h"

namespace lagwell::settings {

// Seals by tagging: enough to tell sealed from clear and to make failures.
class FakeKeys final : public platform::KeyProtector {
 public:
  Result<std::string> protect(std::string_view plain) override {
    if (failProtect) return Error("protect failed");
    return "sealed:" + std::string(plain);
  }
  Result<std::string> unprotect(std::string_view blob) override {
    if (failUnprotect || blob.substr(0, 7) != "sealed:") return Error("not sealed for this user");
    return std::string(blob.substr(7));
  }
  std::atomic<bool> failProtect = false;
  std::atomic<bool> failUnprotect = false;
};

class StorePeer {
 public:
  static std::string obsKeyOwner(Store& s, std::string_view encoder, std::string_view key) {
    std::lock_guard lock(s.mu_);
    return s.obsKeyOwner(encoder, key);
  }
  static std::string place(Store& s, const Destination& d) {
    std::lock_guard lock(s.mu_);
    return s.place(d);
  }
};

// Where absolute folders start on this system, as users type them.
#ifdef _WIN32
inline constexpr std::string_view kRoot = "C:/";
#else
inline constexpr std::string_view kRoot = "/";
#endif
// text with every "@/" made an absolute folder of this system.
inline std::string rooted(std::string text) {
  for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at + kRoot.size()))
    text.replace(at, 2, kRoot);
  return text;
}

// 2026-12-15 03:53:58 UTC.
inline std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797306838));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::useTimeZone("UTC"))
      GTEST_SKIP() << "the times these tests show are UTC, and this system keeps another zone";
  }

  Options options() {
    Options o;
    o.keys = keys;
    o.clock = [] { return fixedTime(); };
    o.bufferFolder = dir / "cache" / "Lagwell" / "buffer";
    o.recordFolder = dir / "videos" / "Lagwell";
    o.obsFolder = dir / "obs-studio";
    return o;
  }

  std::unique_ptr<Store> open(Options o) {
    auto s = Store::open(path(), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Store> open() { return open(options()); }

  std::filesystem::path path() const { return dir / "Lagwell" / "settings.json"; }

  // Adds a destination and expects it to work.
  std::string add(Store& s, NewDestination nd) {
    auto id = s.addDestination(nd);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  testing::TempDir dir;
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
};

inline NewDestination dest(std::string platform, std::string encoder = "main", std::string key = "",
                           std::string server = "", std::string pick = "") {
  return NewDestination{.platform = std::move(platform),
                        .source = {.encoder = std::move(encoder), .pick = std::move(pick)},
                        .server = std::move(server),
                        .key = std::move(key)};
}

}  // namespace lagwell::settings
