#include "app/launcher.h"

#include <fmt/format.h>
#include <httplib.h>

#include <thread>

#include "platform/desktop.h"
#include "platform/net_address.h"
#include "settings/general.h"

namespace lagwell::app {
namespace {

// The longest delay and a minute more.
constexpr auto kLongestPlayOut = std::chrono::seconds(settings::kMaxDelayS + 60);

// A client for the running copy; an "every interface" host is reached on
// loopback.
httplib::Client clientFor(std::string_view httpAddress, std::chrono::milliseconds timeout) {
  std::string host = "127.0.0.1";
  int port = 80;
  if (auto hp = platform::splitHostPort(httpAddress)) {
    if (hp->host == "::" || hp->host == "[::]") {
      host = "::1";
    } else if (!hp->host.empty() && hp->host != "0.0.0.0") {
      host = hp->host;
    }
    try {
      port = std::stoi(hp->port);
    } catch (...) {
      port = 0;
    }
  }
  httplib::Client c(host, port);
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout - sec);
  c.set_connection_timeout(sec.count(), usec.count());
  c.set_read_timeout(sec.count(), usec.count());
  c.set_write_timeout(sec.count(), usec.count());
  return c;
}

}  // namespace

void migrateOldFolder(const std::filesystem::path& oldDir, const std::filesystem::path& programDir) {
  std::error_code ec;
  if (std::filesystem::exists(programDir, ec) || !std::filesystem::is_directory(oldDir, ec)) return;
  std::filesystem::copy(oldDir, programDir, std::filesystem::copy_options::recursive, ec);
}

std::string localName(std::string_view address, std::string_view defaultPort) {
  auto hp = platform::splitHostPort(address);
  if (!hp || hp->host != "127.0.0.1") return std::string(address);
  if (hp->port == defaultPort) return kLoopbackName;
  return std::string(kLoopbackName) + ":" + hp->port;
}

std::string ipv6Twin(std::string_view address) {
  auto hp = platform::splitHostPort(address);
  if (!hp || hp->host != "127.0.0.1") return "";
  return platform::joinHostPort("::1", hp->port);
}

bool pingRunning(std::string_view httpAddress) {
  auto c = clientFor(httpAddress, std::chrono::milliseconds(500));
  auto res = c.Get("/ping.gif");
  return res && res->status == 200;
}

void quitRunning(std::string_view httpAddress, std::string_view token, bool wait) {
  const std::string quit = fmt::format("/{}/quit", token);
  const auto ask = [&](const std::string& path, std::chrono::seconds timeout) {
    return clientFor(httpAddress, timeout).Post(path.c_str(), "", "");
  };
  if (!wait) {
    (void)ask(quit, std::chrono::seconds(1));
    return;
  }
  // A busy machine may be slow to answer; a copy that isn't running refuses
  // at once.
  int status = 0;
  for (int i = 0; i < 3 && status == 0; ++i) {
    if (auto res = ask(quit + "/when-done", std::chrono::seconds(5))) status = res->status;
  }
  if (status != 404) return;
  // A copy from before the running copy could wait by itself: ask it until
  // it is no longer live, for as long as the longest delay can play out.
  const auto until = std::chrono::steady_clock::now() + kLongestPlayOut;
  for (;;) {
    auto res = ask(quit, std::chrono::seconds(1));
    if (!res || res->status != 409 || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void showRunning(std::string_view httpAddress, std::string_view token) {
  platform::allowForeground();
  auto c = clientFor(httpAddress, std::chrono::seconds(2));
  const std::string path = fmt::format("/{}/open", token);
  if (auto res = c.Post(path.c_str(), "", ""); res && res->status == 204) return;
  (void)platform::openBrowser("http://" + localName(httpAddress, "80") + "/" + std::string(token) + "/");
}

}  // namespace lagwell::app
