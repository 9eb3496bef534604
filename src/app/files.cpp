// Files served as they are: the pages, the fonts they use, and the tiny image
// that tells other programs Lagwell runs.
#include "app/app.h"
#include "app/embedded.h"
#include "app/http.h"
#include "base/text.h"

namespace lagwell::app {
namespace {

std::string contentType(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "woff2") return "font/woff2";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The page tests' handle on the dashboard, served and put on the page only
// in a test run.
constexpr std::string_view kTestModule = "dashboard/debug.js";

// A built-in page; a build without it answers as a program failure would.
// extraModule, when given, is loaded after the page's own scripts.
void page(Call& call, std::string_view name, std::string_view extraModule = {}) {
  const EmbeddedFile* f = webFile(name);
  if (f == nullptr) {
    writeError(call.res, 500, "this page isn't part of this build");
    return;
  }
  std::string html(f->bytes);
  if (!extraModule.empty()) {
    const size_t end = html.rfind("</body>");
    html.insert(end == std::string::npos ? html.size() : end,
                fmt::format("<script type=\"module\" src=\"{}\"></script>\n", extraModule));
  }
  call.res.set_content(html, "text/html; charset=utf-8");
}

// A static file: validated by its digest, ranges served. cacheControl says
// how long a browser may use it without asking again.
void file(Call& call, const EmbeddedFile& f, const char* cacheControl) {
  const std::string etag = fmt::format("\"{}\"", f.sha256.substr(0, 32));
  call.res.set_header("Cache-Control", cacheControl);
  call.res.set_header("ETag", etag);
  call.res.set_header("Accept-Ranges", "bytes");
  const std::string match = call.req.get_header_value("If-None-Match");
  for (std::string_view rest = match; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view tag = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag || tag == "*") {
      call.res.status = 304;
      return;
    }
  }
  call.res.set_content(std::string(f.bytes), contentType(f.name));
}

}  // namespace

void addFileRoutes(ControlApi& api) {
  api.open("GET /ping.gif", [](Call& call) {
    call.res.set_header("Cache-Control", "no-store");
    call.res.set_content(std::string(pingGif()), "image/gif");
  });
  api.control("GET /{token}/{$}", [&app = api.app](Call& call) {
    page(call, "dashboard.html", app.testRun ? kTestModule : std::string_view());
  });
  api.view("GET /{token}/slate", [](Call& call) { page(call, "slate.html"); });
  api.view("GET /{token}/overlay", [](Call& call) { page(call, "overlay.html"); });
  // One exact route per font file: nothing else under /fonts/ is served.
  // Fonts are large and rarely change: a week in the cache.
  for (const EmbeddedFile* f : webFolder("fonts")) {
    api.open("GET /" + std::string(f->name), [f](Call& call) { file(call, *f, "public, max-age=604800"); });
  }
  // The dashboard's modules and style sheets, below the page. Asked again at
  // every load (answered 304 while unchanged): a cached module from the
  // version before an update would run against the new program.
  for (const EmbeddedFile* f : webFolder("dashboard")) {
    if (f->name == kTestModule) {
      api.control("GET /{token}/" + std::string(f->name), [f, &app = api.app](Call& call) {
        if (app.testRun)
          file(call, *f, "no-cache");
        else
          notFound(call.res);
      });
      continue;
    }
    api.control("GET /{token}/" + std::string(f->name), [f](Call& call) { file(call, *f, "no-cache"); });
  }
}

}  // namespace lagwell::app
