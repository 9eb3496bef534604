#include "relay/tools.h"

#include <lzma.h>
#include <openssl/sha.h>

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

Result<std::vector<uint8_t>> unpackAll(const ToolSet& set) {
  uint64_t total = 0;
  for (const auto& f : set.files) total += f.size;
  std::vector<uint8_t> out(total);
  uint64_t memlimit = UINT64_MAX;
  size_t inPos = 0, outPos = 0;
  const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, set.packed.data(), &inPos, set.packed.size(),
                                               out.data(), &outPos, out.size());
  if (r != LZMA_OK || outPos != total) return errorf("the packed tools are damaged (xz {})", static_cast<int>(r));
  return out;
}

}  // namespace

ToolSet packTools(const std::vector<std::pair<std::string, std::string>>& tools, std::vector<uint8_t>& store) {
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
  std::optional<std::vector<uint8_t>> raw;  // unpacked only when a file must be written
  uint64_t offset = 0;
  for (const auto& f : set.files) {
    const fs::path target = versionDir / pathFromUtf8(f.name + std::string(platform::kExecutableSuffix));
    std::error_code ec;
    if (!fs::is_regular_file(target, ec) || fs::file_size(target, ec) != f.size || ec) {
      if (!raw) {
        auto all = unpackAll(set);
        if (!all) return Error::wrap(fmt::format("unpack {}", f.name), all.error());
        raw = std::move(*all);
      }
      fs::path tmp = target;
      tmp += ".tmp";
      // On disk before the rename makes it visible under its real name.
      if (auto st = platform::writeFile(tmp, std::span<const uint8_t>(raw->data() + offset, f.size),
                                        platform::FileMode::Executable, platform::Flush::ToDisk);
          !st) {
        fs::remove(tmp, ec);
        return Error::wrap(fmt::format("unpack {}", f.name), st.error());
      }
      if (auto st = platform::replaceFile(tmp, target); !st) {
        fs::remove(tmp, ec);
        return Error::wrap(fmt::format("unpack {}", f.name), st.error());
      }
    }
    table[f.name] = utf8FromPath(target);
    offset += f.size;
  }

  // Older tool versions go; what can't be removed stays.
  std::error_code ec;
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

ToolTable toolTable() {
  MutexLock lock(toolsMu);
  while (pending) toolsSet.wait(lock);
  return installed;
}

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

RunResult run(std::chrono::steady_clock::duration timeout, const std::string& name, std::vector<std::string> args,
              const Context& parent) {
  if (name == "ffmpeg") {
    // Clip making must not take more than two cores' worth from the stream.
    args.insert(args.begin(), {"-filter_threads", "2", "-filter_complex_threads", "2"});
  }
  const Context ctx = parent.child(std::chrono::steady_clock::now() + timeout);
  auto p = command(ctx, name, args);
  if (!p) return {"", p.error()};
  Status st = (*p)->wait();
  return {(*p)->output(), st};
}

}  // namespace lagwell::relay
