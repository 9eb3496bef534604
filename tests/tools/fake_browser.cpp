// A stand-in for a headless Edge or Chrome where none can run (under Wine):
// it "draws" any page as a picture of one known colour, writing a PNG of
// the --window-size= size to the file --screenshot= names, as the browser
// does, and ends. Built for Windows only, from the tests' own code.
#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Needs <windows.h> first.
#include <shellapi.h>

namespace {

// The colour the stand-in paints every page: the tests look for it.
constexpr uint8_t kColour[3] = {0x20, 0xc0, 0x60};

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

std::string png(int w, int h) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < w; ++x) raw.append(reinterpret_cast<const char*>(kColour), 3);
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string header;
  put32(header, static_cast<uint32_t>(w));
  put32(header, static_cast<uint32_t>(h));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace

int main() {
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::wstring path;
  int w = 0, h = 0;
  for (int i = 1; i < n; ++i) {
    const std::wstring a = args[i];
    if (a.rfind(L"--screenshot=", 0) == 0) path = a.substr(13);
    if (a.rfind(L"--window-size=", 0) == 0) std::swscanf(a.c_str() + 14, L"%d,%d", &w, &h);
  }
  ::LocalFree(args);
  if (path.empty() || w <= 0 || h <= 0) {
    std::fputs("fake_browser: needs --screenshot= and --window-size=\n", stderr);
    return 2;
  }
  const std::string bytes = png(w, h);
  FILE* f = ::_wfopen(path.c_str(), L"wb");
  if (f == nullptr) return 1;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return 0;
}
