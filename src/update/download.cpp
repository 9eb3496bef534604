#include "update/download.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "update/client.h"
#include "update/version.h"

namespace lagwell::update {
namespace {

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(std::string_view b) { EVP_DigestUpdate(ctx.get(), b.data(), b.size()); }
  std::string hex() {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return encodeHex(std::span(d, n));
  }
};

}  // namespace

Result<std::string> hashFile(const fs::path& path) {
  auto f = platform::File::open(path);
  if (!f) return f.error();
  Sha256 h;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    h.add(std::string_view(buf, *n));
  }
  return h.hex();
}

Result<fs::path> download(const fs::path& folder, std::atomic<int64_t>& progress, const Release& r) {
  // The version names the file: only a checked one may.
  if (!parseVersion(r.version)) return errorf("bad version {}", quote(r.version));
  if (auto st = platform::makeDirs(folder, fs::perms::owner_all); !st) return st.error();
  const fs::path part = folder / ("Lagwell-" + r.version + ".part");
  std::optional<platform::File> file;
  Sha256 h;
  int64_t got = 0;
  Status written;
  const int64_t limit = r.size + 1;  // one byte more shows a longer file
  progress = 0;
  auto st = get(
      r.url, std::chrono::minutes(10),
      [&](std::string_view piece) {
        if (!file) {
          // Created only once the server answered 200.
          auto made = platform::File::create(part, platform::FileMode::Shared);
          if (!made) {
            written = made.error();
            return false;
          }
          file = std::move(*made);
        }
        piece = piece.substr(0, static_cast<size_t>(limit - got));
        if (written = file->write(piece); !written) return false;
        h.add(piece);
        got += static_cast<int64_t>(piece.size());
        progress += static_cast<int64_t>(piece.size());
        return got < limit;
      },
      [](std::string_view status) { return fmt::format("download: {}", status); });
  auto fail = [&](Error e) -> Result<fs::path> {
    std::error_code ec;
    fs::remove(part, ec);
    return e;
  };
  if (st && written && !file) {
    // An empty body: the file exists all the same.
    if (auto made = platform::File::create(part, platform::FileMode::Shared); made) {
      file = std::move(*made);
    } else {
      written = made.error();
    }
  }
  if (file) {
    if (auto closed = file->close(); !closed && written) written = closed;
  }
  if (!written) return fail(written.error());
  if (!st) return fail(st.error());
  if (got != r.size) return fail(errorf("download is {} bytes, expected {}", got, r.size));
  if (h.hex() != lowerASCII(r.sha256)) return fail(Error("download doesn't match its checksum"));
  return part;
}

}  // namespace lagwell::update
