// An application object wired as start-up wires it: a settings store in a
// folder of the test's own, the delay controller on a clock the test moves,
// the buffer storage and a relay server with no connections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "app/app.h"
#include "app/output_requests.h"
#include "app/update.h"
#include "platform/folder_picker.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "relay/storage.h"
#include "settings/settings.h"
#include "support/support.h"
#include "update/release_server.h"

namespace lagwell::app {

class Wired : public ::testing::Test {
 protected:
  Wired() {
    settings::Options o;
    o.keys = platform::userKeyProtector(dir / "keys");
    o.bufferFolder = dir / "buffer";
    o.recordFolder = dir / "videos" / "Lagwell";
    o.obsFolder = dir / "obs-studio";
    o.rename = [this](const std::filesystem::path& from, const std::filesystem::path& to) {
      if (failSaves) return std::make_error_code(std::errc::io_error);
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return ec;
    };
    auto s = settings::Store::open(dir / "settings.json", std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = std::move(*s);
    storage.configure(0, false, dir / "buffer");
    srv = std::make_unique<relay::Server>(relay::Server::Options{
        .ctrl = &ctrl,
        .storage = &storage,
        .outputs = outputsCallback(*store, {}),
        .obsTest = [] { return false; },
        .onLayout = layoutCallback(*store),
    });
    app.token = "0123456789abcdef01234567";
    app.view = "76543210fedcba9876543210";
    app.store = store.get();
    app.ctrl = &ctrl;
    app.srv = srv.get();
    app.storage = &storage;
    app.testRun = true;
    app.upd = &upd;
    app.picker = &picker;
  }

  void advance(std::chrono::seconds d) { now = now.load() + d; }
  // A destination "custom" on the encoder "main", with a server and key of its own, started with the stream.
  bool addCustomDestination() {
    return store
        ->addDestination({.platform = "custom",
                          .source = {.encoder = "main"},
                          .server = "rtmp://c.example/app",
                          .key = "own",
                          .manual = false})
        .ok();
  }

  testing::TempDir dir;
  std::atomic<bool> failSaves{false};
  std::atomic<relay::MonoTime> now{relay::MonoTime(std::chrono::seconds(1797306838))};
  std::unique_ptr<settings::Store> store;
  relay::Controller ctrl{std::chrono::seconds(30), [this] { return now.load(); }};
  relay::Storage storage;
  std::unique_ptr<relay::Server> srv;
  Updater upd{update::Host{.version = "dev", .page = update::releasePage()}};
  // The folder dialog answers what the test puts here, once released.
  std::function<std::string()> dialog = [] { return std::string(); };
  platform::FolderPicker picker{[this](std::string_view) { return dialog(); }};
  App app;
};

}  // namespace lagwell::app
