/*
 * Unpacks the carried tools into a folder per version, keeps the table from tool name to path, and
 * starts child processes through that table. installTools only returns a table; it takes effect
 * once it is passed to setTools. toolPath holds back the process starters while the pending flag
 * is set, so the table must be set before toolsPending(false) wakes them, or they fall back to the
 * bare name. run adds a deadline and a wait on top of command.
 */
#include "tools/tools.h"

#include <lzma.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/mutex.h"

#include "base/encoding.h"
#include "base/path.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace lagwell::relay {
namespace {

Mutex toolsMu;
CondVar toolsSet;
ToolTable installed GUARDED_BY(toolsMu);
bool pending GUARDED_BY(toolsMu) = false;

// The packed tools decoded a piece at a time, in order: each tool's bytes go
// straight to its file, or are passed over where the file is there already,
// so no more than a piece is ever in memory (the tools are tens of MB).
class Unpacker {
 public:
  // The decoder reads straight from packed, which must outlive the Unpacker. UINT64_MAX means no
  // memory limit. A failed set-up is only remembered here, and next() reports it.
  explicit Unpacker(std::span<const uint8_t> packed) {
    s_.next_in = packed.data();
    s_.avail_in = packed.size();
    ok_ = lzma_stream_decoder(&s_, UINT64_MAX, 0) == LZMA_OK;
  }
  ~Unpacker() { lzma_end(&s_); }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // The next n bytes, given to sink a piece at a time.
  template <typename Sink>
  Status next(uint64_t n, Sink&& sink) {
    // Each round asks for at most n bytes, so decoding stops at the tool's end and the next call
    // begins with the next tool. With pieces of 1 MiB, a tool of 2.5 MiB takes rounds of 1, 1 and
    // 0.5 MiB.
    while (n > 0) {
      s_.next_out = piece_.data();
      s_.avail_out = static_cast<size_t>(std::min<uint64_t>(n, piece_.size()));
      const lzma_ret r = ok_ ? lzma_code(&s_, LZMA_FINISH) : LZMA_PROG_ERROR;
      const size_t got = static_cast<size_t>(s_.next_out - piece_.data());
      // The end of the stream may arrive together with the last bytes. It is an error only when it
      // brings nothing while n bytes are still owed.
      if ((r != LZMA_OK && r != LZMA_STREAM_END) || (got == 0 && r == LZMA_STREAM_END)) {
        return errorf("the packed tools are damaged (xz {})", static_cast<int>(r));
      }
      if (auto st = sink(std::span<const uint8_t>(piece_.data(), got)); !st) return st;
      n -= got;
    }
    return {};
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
  std::vector<uint8_t> piece_ = std::vector<uint8_t>(1 << 20);
};

// Writes the tool's next bytes to tmp, on the disk before it is renamed.
Status unpackTo(Unpacker& in, uint64_t size, const fs::path& tmp) {
  auto f = platform::File::create(tmp, platform::FileMode::Executable);
  if (!f) return f.error();
  int64_t at = 0;
  if (auto st = in.next(size,
                        [&](std::span<const uint8_t> piece) {
                          auto w = f->writeAt(piece, at);
                          at += static_cast<int64_t>(piece.size());
                          return w;
                        });
      !st) {
    return st;
  }
  if (auto st = f->sync(); !st) return st;
  return f->close();
}

}  // namespace

// The version is taken from the raw bytes: six digest bytes give its 12 hex digits. The set only
// points into store, which must outlive it and not be resized.
ToolSet packToolsForTest(const std::vector<std::pair<std::string, std::string>>& tools, std::vector<uint8_t>& store) {
  ToolSet set;
  std::string all;
  for (const auto& [name, bytes] : tools) {
    set.files.push_back({name, bytes.size()});
    all += bytes;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(all.data()), all.size(), digest);
  set.version = encodeHex(std::span(digest, 6));
  store.resize(lzma_stream_buffer_bound(all.size()));
  size_t pos = 0;
  (void)lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(all.data()), all.size(),
                                store.data(), &pos, store.size());
  store.resize(pos);
  set.packed = store;
  return set;
}

Result<ToolTable> installTools(const fs::path& dir, const ToolSet& set) {
  if (set.files.empty()) return Error("this build carries no tools");
  const fs::path versionDir = dir / set.version;
  if (auto st = platform::makeDirs(versionDir, platform::kSharedFolder); !st) return st.error();

  ToolTable table;
  std::vector<bool> present;
  for (const auto& f : set.files) {
    const fs::path target = versionDir / pathFromUtf8(f.name + std::string(platform::kExecutableSuffix));
    std::error_code ec;
    // Type and size decide, the contents aren't read. A file system error counts as absent, so the
    // tool is written again.
    present.push_back(fs::is_regular_file(target, ec) && fs::file_size(target, ec) == f.size && !ec);
    table[f.name] = utf8FromPath(target);
  }
  // The usual start: every file is there, and nothing is decoded.
  if (std::find(present.begin(), present.end(), false) != present.end()) {
    Unpacker in(set.packed);
    for (size_t i = 0; i < set.files.size(); ++i) {
      const auto& f = set.files[i];
      const fs::path target = pathFromUtf8(table[f.name]);
      Status st;
      // The tools share one stream with no marks between them. If only the second of two is
      // missing, the first must still be decoded to reach it.
      if (present[i]) {
        // There already: its bytes are passed over.
        st = in.next(f.size, [](std::span<const uint8_t>) { return Status(); });
      } else {
        // Written beside the target and renamed over it, so an unpacking cut short leaves no
        // partial tool under the real name.
        fs::path tmp = target;
        tmp += ".tmp";
        st = unpackTo(in, f.size, tmp);
        if (st) st = platform::replaceFile(tmp, target);
        std::error_code ec;
        if (!st) fs::remove(tmp, ec);
      }
      if (!st) return Error::wrap(fmt::format("unpack {}", f.name), st.error());
    }
  }

  // Older tool versions go; what can't be removed stays.
  std::error_code ec;
  // Reached only with the current tools all in place, so a failed install leaves the older folders
  // alone.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == set.version) continue;
    std::error_code ignored;
    if (it->is_directory(ignored)) fs::remove_all(it->path(), ignored);
  }
  return table;
}

void setTools(ToolTable t) {
  MutexLock lock(toolsMu);
  installed = std::move(t);
}

void toolsPending(bool p) {
  {
    MutexLock lock(toolsMu);
    pending = p;
  }
  toolsSet.notifyAll();
}

// Returns a copy, since setTools may replace the table later. The wait has no time limit, so
// pending must be cleared after a failed unpacking too.
std::string toolPath(const std::string& name) {
  MutexLock lock(toolsMu);
  while (pending) toolsSet.wait(lock);
  const auto it = installed.find(name);
  return it != installed.end() ? it->second : name;
}

Result<std::unique_ptr<platform::Process>> command(const Context& ctx, const std::string& name,
                                                   const std::vector<std::string>& args) {
  platform::Process::Options o;
  o.argv.push_back(toolPath(name));
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.output = platform::Process::Output::Combined;
  o.nice = kToolNice;
  return platform::Process::start(std::move(o), ctx);
}

Result<std::unique_ptr<platform::Process>> recorder(const Context& ctx, const std::vector<std::string>& args) {
  platform::Process::Options o;
  o.argv.push_back(toolPath("ffmpeg"));
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdinPipe = true;
  o.output = platform::Process::Output::ErrOnly;
  return platform::Process::start(std::move(o), ctx);
}

Result<std::unique_ptr<platform::Process>> pipedFfmpeg(const Context& ctx, const std::vector<std::string>& args) {
  platform::Process::Options o;
  o.argv.push_back(toolPath("ffmpeg"));
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdinPipe = true;
  o.output = platform::Process::Output::ErrOnly;
  // VideoSplice reads its encoded video from this pipe with receiveDevtools.
  o.devtoolsPipe = true;
  return platform::Process::start(std::move(o), ctx);
}

Error ffmpegEnded(std::string_view what, platform::Process& p, const Error& exit) {
  const std::string out = p.output();
  std::string_view said = out;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
  if (const size_t nl = said.find_last_of('\n'); nl != std::string_view::npos) said = said.substr(nl + 1);
  if (said.empty()) return errorf("{}: ffmpeg ended: {}", what, exit.message());
  return errorf("{}: ffmpeg ended: {}: {}", what, exit.message(), said);
}

RunResult run(std::chrono::steady_clock::duration timeout, const std::string& name, std::vector<std::string> args,
              const Context& parent) {
  if (name == "ffmpeg") {
    // Clip making must not take more than two cores' worth from the stream.
    args.insert(args.begin(), {"-filter_threads", "2", "-filter_complex_threads", "2"});
  }
  // The deadline is fixed before command looks up the tool, so time spent waiting for the
  // unpacking counts against it.
  const Context ctx = parent.child(std::chrono::steady_clock::now() + timeout);
  auto p = command(ctx, name, args);
  if (!p) return {"", p.error()};
  Status st = (*p)->wait();
  // The output is returned for a failed exit too, so the caller can show what the tool wrote.
  return {(*p)->output(), st};
}

}  // namespace lagwell::relay
