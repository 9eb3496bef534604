#include "tools/screenshot.h"

#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/this_process.h"
#include "tools/devtools.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

constexpr auto kBrowserTimeout = std::chrono::seconds(20);
constexpr auto kWatchFor = std::chrono::seconds(20);
constexpr auto kWatchEvery = std::chrono::milliseconds(250);
// Ends when the page has loaded and its fonts are in.
constexpr const char* kLoaded =
    "new Promise(done => { const fonts = () => document.fonts.ready.then(() => done(true));"
    " if (document.readyState === 'complete') fonts(); else addEventListener('load', fonts, {once: true}); })";

std::optional<uintmax_t> fileSize(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// What both ways start the browser with.
std::vector<std::string> browserArgs(int width, int height, const std::filesystem::path& profile) {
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
              {"--user-data-dir=" + utf8FromPath(profile), fmt::format("--window-size={},{}", width, height)});
  return args;
}

Status drawThroughPipe(DevtoolsBrowser& b, const std::string& url, int width, int height,
                       const std::filesystem::path& path) {
  auto targets = b.call("Target.getTargets");
  if (!targets) return targets.error();
  std::string target;
  for (const auto& t : targets->value("targetInfos", json::Json::array())) {
    if (t.value("type", "") == "page") {
      target = t.value("targetId", "");
      break;
    }
  }
  if (target.empty()) return Error("the browser has no page to draw in");
  auto attached = b.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached) return attached.error();
  const std::string s = attached->value("sessionId", "");
  // The page laid out at the picture's size, as --window-size alone does
  // for the browser's own screenshot.
  if (auto r = b.call("Emulation.setDeviceMetricsOverride",
                      {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, s);
      !r) {
    return r.error();
  }
  auto nav = b.call("Page.navigate", {{"url", url}}, s);
  if (!nav) return nav.error();
  if (const std::string why = nav->value("errorText", ""); !why.empty()) return errorf("{}: {}", url, why);
  // Asked of the page the navigation put in place: loaded, web fonts and all.
  if (auto r = b.call("Runtime.evaluate", {{"expression", kLoaded}, {"awaitPromise", true}}, s); !r) return r.error();
  // Encoded fast: the picture is read once, by ffmpeg, a moment later.
  auto shot = b.call("Page.captureScreenshot", {{"format", "png"}, {"optimizeForSpeed", true}}, s);
  if (!shot) return shot.error();
  auto png = decodeBase64(shot->value("data", ""));
  if (!png) return Error::wrap("the browser's picture", png.error());
  if (png->empty()) return Error("the browser's picture is empty");
  return platform::writeFile(path, *png, platform::FileMode::Shared);
}

// unheard is set when the browser started and said nothing over the pipe.
Status throughPipe(const std::string& browser, const std::string& url, int width, int height,
                   const std::filesystem::path& path, const std::filesystem::path& profile, const Context& parent,
                   bool& unheard) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  const Context ctx = parent.child(std::chrono::steady_clock::now() + kBrowserTimeout);
  auto args = browserArgs(width, height, profile);
  args.emplace_back("about:blank");
  auto b = DevtoolsBrowser::start(browser, args, ctx);
  if (!b) return b.error();
  Status st = drawThroughPipe(**b, url, width, height, path);
  (*b)->close();
  unheard = !st && !(*b)->answered();
  if (!st && ctx.done() && !parent.done()) {
    return errorf("{} drew nothing in 20 s: {}", fileNameOf(browser), std::string(trimSpace((*b)->output())));
  }
  return st;
}

Status throughFlag(const std::string& browser, const std::string& url, int width, int height,
                   const std::filesystem::path& path, const std::filesystem::path& profile, const Context& ctx) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  auto args = browserArgs(width, height, profile);
  args.insert(args.end(), {"--virtual-time-budget=3000", "--screenshot=" + utf8FromPath(path), url});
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
  return errorf("{} drew nothing in 20 s: {} {}", fileNameOf(browser),
                r.status ? "exit status 0" : r.status.error().message(), std::string(trimSpace(r.output)));
}

Result<std::string> browserOf(const std::vector<std::string>& search) {
  auto found = platform::firstBrowser(search);
  if (!found) return Error("no Edge or Chrome found");
  return std::move(*found);
}

}  // namespace

Status screenshotThroughPipeForTest(const std::string& url, int width, int height, const std::filesystem::path& path,
                                    const std::filesystem::path& profile, const Context& ctx,
                                    const std::vector<std::string>& search) {
  const auto browser = browserOf(search);
  if (!browser) return browser.error();
  bool unheard = false;
  return throughPipe(*browser, url, width, height, path, profile, ctx, unheard);
}

Status screenshotThroughFlagForTest(const std::string& url, int width, int height, const std::filesystem::path& path,
                                    const std::filesystem::path& profile, const Context& ctx,
                                    const std::vector<std::string>& search) {
  const auto browser = browserOf(search);
  if (!browser) return browser.error();
  return throughFlag(*browser, url, width, height, path, profile, ctx);
}

Status takeScreenshot(const std::string& url, int width, int height, const std::filesystem::path& path,
                      const std::filesystem::path& profile, const Context& ctx,
                      const std::vector<std::string>& search) {
  const auto browser = browserOf(search);
  if (!browser) return browser.error();
  // The pipe costs the browser a quarter less: no virtual-time budget to
  // run out and a faster picture encoding.
  bool unheard = false;
  const Status piped = throughPipe(*browser, url, width, height, path, profile, ctx, unheard);
  if (piped || !unheard || ctx.done()) return piped;
  // A browser that won't be driven (a policy can turn remote debugging
  // off) may still take its own picture; one that answered and failed
  // would only photograph its error page.
  logf("delay screen: {}; the browser's screenshot switch instead", piped.error().message());
  const Status flagged = throughFlag(*browser, url, width, height, path, profile, ctx);
  if (!flagged) return errorf("{}; {}", piped.error().message(), flagged.error().message());
  return {};
}

}  // namespace lagwell::relay
