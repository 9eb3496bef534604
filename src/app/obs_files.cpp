/*
 * Turns templates built into the program into the two files OBS loads. App::writeFiles drives it:
 * writeDock and writeScript fetch their template text, put this run's values in place of the
 * markers through fill, and write the result. Failures come back as Results, which writeFiles only
 * logs.
 */
#include "app/obs_files.h"

#include "app/app.h"
#include "app/embedded.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/this_process.h"

namespace lagwell::app {
namespace {

Result<std::string> templateText(std::string_view name) {
  const EmbeddedFile* f = webFile(name);
  if (f == nullptr) return errorf("no {} template in this build", name);
  return std::string(f->bytes);
}

}  // namespace

std::string fill(std::string text, std::string_view what, std::string_view with, bool all) {
  // The search resumes behind the inserted text, so a value that itself contains the marker is not
  // expanded again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
    if (!all) break;
  }
  return text;
}

Result<std::string> writeDock(const std::filesystem::path& dir, std::string_view control, std::string_view ping) {
  auto page = templateText("dock.html");
  if (!page) return page.error();
  const auto path = dir / "dock.html";
  const std::string text = fill(fill(*page, "{{CONTROL}}", control, true), "{{PING}}", ping, true);
  if (auto st = platform::writeFile(path, text, platform::FileMode::Private); !st) return st.error();
  std::string address = utf8FromPath(path);
  for (char& c : address) {
    if (c == '\\') c = '/';
  }
  // An absolute path already starts with "/".
  return "file://" + (address.rfind('/', 0) == 0 ? address : "/" + address);
}

Result<std::filesystem::path> writeScript(const std::filesystem::path& dir, const std::filesystem::path& exe) {
  // Each system's part reaches it through its own calls; what OBS calls is
  // the same on every system.
  auto system = templateText(fmt::format("lagwell_{}.lua", platform::kSystemName));
  if (!system) return system.error();
  auto obs = templateText("lagwell_obs.lua");
  if (!obs) return obs.error();
  const auto path = dir / "lagwell.lua";
  // Only the first {{EXE}} is replaced, and the shared part is appended afterwards, so a marker in
  // that part would stay as it is.
  const std::string text = fill(*system, "{{EXE}}", utf8FromPath(exe), false) + "\n" + *obs;
  if (auto st = platform::writeFile(path, text, platform::FileMode::Private); !st) return st.error();
  return path;
}

void App::writeFiles(const std::filesystem::path& programDir) {
  if (testRun) return;
  auto dock = writeDock(programDir, base + "/" + token + "/?dock", base + "/ping.gif");
  if (dock) {
    dockURL = *dock;
  } else {
    logf("can't write the OBS dock page: {}", dock.error().message());
  }
  auto exe = platform::executablePath();
  if (!exe) {
    logf("can't write the OBS script: {}", exe.error().message());
    return;
  }
  auto script = writeScript(programDir, *exe);
  // Set from the folder rather than from the result, so it names the script even when writing
  // failed; dockURL changes only on success.
  scriptPath = utf8FromPath(programDir / "lagwell.lua");
  if (!script) logf("can't write the OBS script: {}", script.error().message());
}

}  // namespace lagwell::app
