// What the update tests of both systems do with the program they start: its
// control API and its log, as the dashboard and a user see them.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child.h"
#include "support/support.h"

namespace lagwell::testing {

class UpdateTest : public ::testing::Test {
 protected:
  bool running() {
    httplib::Client cli("http://" + http);
    cli.set_connection_timeout(std::chrono::seconds(1));
    cli.set_read_timeout(std::chrono::seconds(1));
    auto res = cli.Get("/ping.gif");
    return res && res->status == 200;
  }
  httplib::Result call(const std::string& method, const std::string& path) {
    httplib::Client cli("http://" + http);
    cli.set_read_timeout(std::chrono::seconds(120));
    return method == "GET" ? cli.Get("/" + token + path) : cli.Post("/" + token + path, "", "application/json");
  }
  nlohmann::json state() {
    auto res = call("GET", "/update");
    if (!res || res->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(res->body);
  }
  std::string log() { return readFile(config / "lagwell.log"); }
  bool logged(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return log().find(line) != std::string::npos; }, limit);
  }
  // The release offered on the dashboard, within the time a check takes.
  bool available(const std::string& version) {
    return eventually(
        [&] {
          auto s = state();
          return s.contains("available") && s["available"]["version"] == version;
        },
        checkTakes);
  }

  std::filesystem::path config;  // the program folder
  std::string token;
  const std::string http = "127.0.0.1:" + std::to_string(freePort());
  const std::string rtmp = "127.0.0.1:" + std::to_string(freePort());
  std::chrono::milliseconds checkTakes = std::chrono::seconds(30);
};

}  // namespace lagwell::testing
