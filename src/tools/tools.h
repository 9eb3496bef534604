// The media tools Lagwell carries (ffmpeg and ffprobe, built for it), their
// unpacking into the user's cache folder, the tool table the relay consults,
// and how every tool process is started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/process.h"

namespace lagwell::relay {

namespace fs = std::filesystem;

// A set of tool executables as the program holds them: one xz stream of the
// executables' bytes one after the other.
struct ToolSet {
  struct File {
    std::string name;
    uint64_t size = 0;
  };
  std::string version;  // 12 hex digits of the SHA-256 of the raw bytes, in order
  std::vector<File> files;
  std::span<const uint8_t> packed;
};

// The tools built into this program; empty when it was built without them.
const ToolSet& embeddedTools();

// Packs executables into a ToolSet (the build does the same with xz); the
// bytes live in store.
ToolSet packToolsForTest(const std::vector<std::pair<std::string, std::string>>& tools, std::vector<uint8_t>& store);

using ToolTable = std::map<std::string, std::string>;

// Writes the tools into dir/<version>/ unless files of the right sizes are
// there already, removes other version folders, and returns name -> path.
Result<ToolTable> installTools(const fs::path& dir, const ToolSet& set = embeddedTools());

// The tool table in use; empty until set (then tools come from PATH).
void setTools(ToolTable t);
// While the tools are being unpacked (in the background, so that start-up
// doesn't wait for it), asking for the table waits until that is over.
void toolsPending(bool pending);
// The executable started for a tool name: the table's path, else the name.
std::string toolPath(const std::string& name);

// Nice value of tool processes that must not take time from the live stream.
constexpr int kToolNice = 10;

// A started tool process bound to ctx (killed when it ends), at lower priority,
// with standard output and error captured together.
Result<std::unique_ptr<platform::Process>> command(const Context& ctx, const std::string& name,
                                                   const std::vector<std::string>& args);
// The recording ffmpeg: normal priority, standard input a pipe, standard error
// captured.
Result<std::unique_ptr<platform::Process>> recorder(const Context& ctx, const std::vector<std::string>& args);
// A streaming ffmpeg that feeds the live stream (a stretch, a splice): normal
// priority, standard input a pipe, its output on its second pipe ("pipe:4"),
// standard error captured.
Result<std::unique_ptr<platform::Process>> pipedFfmpeg(const Context& ctx, const std::vector<std::string>& args);
// How a piped ffmpeg ended badly, for `what`: its exit and the last line it
// wrote, which at -loglevel error says why.
Error ffmpegEnded(std::string_view what, platform::Process& p, const Error& exit);

struct RunResult {
  std::string output;  // standard output and standard error together
  Status status;
};
// Runs a tool under a time-out and waits for it; it is also killed when
// parent ends.
RunResult run(std::chrono::steady_clock::duration timeout, const std::string& name, std::vector<std::string> args,
              const Context& parent = Context());

}  // namespace lagwell::relay
