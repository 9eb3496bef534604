#include "relay/screenshot.h"

#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "platform/this_process.h"
#include "relay/tools.h"

namespace lagwell::relay {
namespace {

constexpr auto kBrowserTimeout = std::chrono::seconds(20);
constexpr auto kWatchFor = std::chrono::seconds(20);
constexpr auto kWatchEvery = std::chrono::milliseconds(250);

std::optional<uintmax_t> fileSize(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

}  // namespace

Status takeScreenshot(const std::string& url, int width, int height, const std::filesystem::path& path,
                      const std::filesystem::path& profile, const Context& ctx,
                      const std::vector<std::string>& search) {
  const auto found = platform::firstBrowser(search);
  if (!found) return Error("no Edge or Chrome found");
  const std::string& browser = *found;
  std::error_code ec;
  std::filesystem::remove(path, ec);

  // No extensions and no spare renderer kept ready: processes a single
  // picture has no use for, a tenth of the browser's time.
  std::vector<std::string> args = {"--headless=new",
                                   "--disable-gpu",
                                   "--hide-scrollbars",
                                   "--mute-audio",
                                   "--no-first-run",
                                   "--disable-extensions",
                                   "--disable-features=SpareRendererForSitePerProcess"};
  // Chromium refuses to run as root with its sandbox on.
  if (platform::runsAsAdministrator()) args.push_back("--no-sandbox");
  args.insert(args.end(),
              {"--user-data-dir=" + utf8FromPath(profile), fmt::format("--window-size={},{}", width, height),
               "--virtual-time-budget=3000", "--screenshot=" + utf8FromPath(path), url});
  const RunResult r = run(kBrowserTimeout, browser, args, ctx);

  // Some builds return before the picture is fully on disk: done when two
  // looks a moment apart see the same size.
  const auto until = std::chrono::steady_clock::now() + kWatchFor;
  std::optional<uintmax_t> before;
  while (std::chrono::steady_clock::now() < until) {
    const auto now = fileSize(path);
    if (now && *now > 0 && before && *now == *before) return {};
    before = now;
    if (ctx.waitFor(kWatchEvery)) return ctx.error();
  }
  return errorf("{} drew nothing in 20 s: {} {}", utf8FromPath(pathFromUtf8(browser).filename()),
                r.status ? "exit status 0" : r.status.error().message(), std::string(trimSpace(r.output)));
}

}  // namespace lagwell::relay
