// A test of the whole program as a user runs it: a home folder of its own,
// free loopback ports for OBS and the control page, OBS's stand-in
// publishing, and the program's log, token and status read from outside.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::testing {

class ProgramTest : public ::testing::Test {
 protected:
  // Where the program keeps its settings, token and log.
  virtual std::filesystem::path programDir() const { return home / ".config" / "Lagwell"; }

  // ffmpeg sending a clip (the sample unless named) in real time to
  // rtmp://<rtmp>/<path>, as OBS would.
  std::unique_ptr<Child> publish(const std::string& path, const std::filesystem::path& clip = sampleFlv()) {
    return std::make_unique<Child>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", clip.string(), "-c", "copy",
                                 "-f", "flv", "rtmp://" + rtmp + "/" + path},
        home.path());
  }
  std::string log() const { return readFile(programDir() / "lagwell.log"); }
  bool ready() const { return log().find("Control page: ") != std::string::npos; }
  std::string token() const { return readFile(programDir() / "token"); }
  nlohmann::json status() {
    auto r = api().Get(("/" + token() + "/status").c_str());
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  httplib::Client api() const { return httplib::Client("127.0.0.1", httpPort); }
  // No stream comes in and none goes out (a delayed one has played out).
  bool quiet() {
    const auto s = status();
    return s.is_object() && s["inputs"].empty() && s["outputs"].empty();
  }

  TempDir home;
  int httpPort = freePort();
  std::string http = "127.0.0.1:" + std::to_string(httpPort);
  std::string rtmp = "127.0.0.1:" + std::to_string(freePort());
};

}  // namespace lagwell::testing
