#include "slate/spinner.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include "base/path.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace lagwell::relay {
namespace {

constexpr double kPi = std::numbers::pi;

// Drawn at twice the size and halved, for smooth edges.
struct Canvas {
  int s = 0;
  std::vector<float> r, g, b, a;
  explicit Canvas(int side) : s(side), r(size()), g(size()), b(size()), a(size()) {}
  size_t size() const { return static_cast<size_t>(s) * static_cast<size_t>(s); }
};

// Where (x, y) of an s-square lies from its centre: radius and the part of a
// turn, clockwise from the right.
struct Polar {
  double radius, turn;
};
// The centre is between the middle pixels, where the picture turns about:
// a quarter turn of the dashes then lands each on the next one's pixels.
double radiusAt(int x, int y, int s) { return std::hypot(x - (s - 1) / 2.0, y - (s - 1) / 2.0); }
Polar polar(int x, int y, int s) {
  const double dx = x - (s - 1) / 2.0, dy = y - (s - 1) / 2.0;
  const double angle = std::fmod(std::atan2(dy, dx) + 2 * kPi, 2 * kPi);
  return {radiusAt(x, y, s), angle / (2 * kPi)};
}

// A recursive approximation of a Gaussian blur (Alvarez and Mazorra, one
// pass each way): its cost does not grow with sigma, and the glow's is large.
void blur(std::vector<float>& p, int s, double sigma) {
  const double lambda = sigma * sigma / 2;
  const double nu = (1 + 2 * lambda - std::sqrt(1 + 4 * lambda)) / (2 * lambda);
  const auto fnu = static_cast<float>(nu);
  const auto edge = static_cast<float>(1 / (1 - nu));
  const auto scale = static_cast<float>((nu / lambda) * (nu / lambda));
  const auto n = static_cast<size_t>(s);
  for (size_t y = 0; y < n; ++y) {
    float* row = p.data() + y * n;
    row[0] *= edge;
    for (size_t x = 1; x < n; ++x) row[x] += fnu * row[x - 1];
    row[n - 1] *= edge;
    for (size_t x = n - 1; x > 0; --x) row[x - 1] += fnu * row[x];
  }
  for (size_t x = 0; x < n; ++x) p[x] *= edge;
  for (size_t y = 1; y < n; ++y) {
    for (size_t x = 0; x < n; ++x) p[y * n + x] += fnu * p[(y - 1) * n + x];
  }
  for (size_t x = 0; x < n; ++x) p[(n - 1) * n + x] *= edge;
  for (size_t y = n - 1; y > 0; --y) {
    for (size_t x = 0; x < n; ++x) p[(y - 1) * n + x] += fnu * p[y * n + x];
  }
  for (float& v : p) v *= scale;
}

uint8_t byte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// The canvas halved with a cubic filter (Keys, a = -0.6), which keeps thin
// lines as crisp as the rings were drawn before; weights for the eight
// canvas pixels around each picture pixel's centre.
constexpr float kHalving[8] = {-0.0140625f, -0.0421875f, 0.1203125f,  0.4359375f,
                               0.4359375f,  0.1203125f,  -0.0421875f, -0.0140625f};

std::vector<float> halvedPlane(const std::vector<float>& in, int s) {
  const int d = s / 2;
  const auto n = static_cast<size_t>(s), m = static_cast<size_t>(d);
  auto clampAt = [s](int i) { return static_cast<size_t>(std::clamp(i, 0, s - 1)); };
  std::vector<float> rows(m * n);
  for (size_t y = 0; y < n; ++y) {
    for (int x = 0; x < d; ++x) {
      float v = 0;
      for (int t = 0; t < 8; ++t) v += kHalving[t] * in[y * n + clampAt(2 * x - 3 + t)];
      rows[y * m + static_cast<size_t>(x)] = v;
    }
  }
  std::vector<float> out(m * m);
  for (int y = 0; y < d; ++y) {
    for (size_t x = 0; x < m; ++x) {
      float v = 0;
      for (int t = 0; t < 8; ++t) v += kHalving[t] * rows[clampAt(2 * y - 3 + t) * m + x];
      out[static_cast<size_t>(y) * m + x] = v;
    }
  }
  return out;
}

Picture halved(const Canvas& c) {
  Picture p;
  p.w = p.h = c.s / 2;
  const size_t count = static_cast<size_t>(p.w) * static_cast<size_t>(p.h);
  p.rgba.resize(count * 4);
  const std::vector<float>* planes[4] = {&c.r, &c.g, &c.b, &c.a};
  for (size_t k = 0; k < 4; ++k) {
    const std::vector<float> h = halvedPlane(*planes[k], c.s);
    for (size_t i = 0; i < count; ++i) p.rgba[i * 4 + k] = byte(h[i]);
  }
  return p;
}

void appendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  const auto n = static_cast<uint32_t>(data.size());
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>(n >> sh));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>(crc >> sh));
}

}  // namespace

Picture outerRing(int d) {
  Canvas c(2 * d);
  const int s = c.s;
  const double w = s;
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(s) + static_cast<size_t>(x);
      const Polar p = polar(x, y, s);
      // The dot at the head of the ring; the ring fades in towards it.
      const double dx = x - (w - 1) / 2 - w * 0.435, dy = y - (w - 1) / 2;
      if (std::abs(dx) < w * 0.04 && std::abs(dy) < w * 0.04 && std::hypot(dx, dy) < w * 0.04) {
        c.r[i] = 240, c.g[i] = 192, c.b[i] = 64, c.a[i] = 255;
        continue;
      }
      const double f3 = p.turn * p.turn * p.turn;
      c.r[i] = static_cast<float>(255 - 15 * f3);
      c.g[i] = static_cast<float>(255 - 63 * f3);
      c.b[i] = static_cast<float>(255 - 191 * f3);
      const bool onRing = p.radius >= w * 0.395 && p.radius <= w * 0.475;
      c.a[i] = onRing ? static_cast<float>(255 * std::pow(p.turn, 1.6)) : 0.0f;
    }
  }
  // The glow: the ring blurred and dimmed, fading out before the canvas edge
  // (cut off there, it would show the square's edges once the ring turns).
  Canvas glow = c;
  for (auto* pl : {&glow.r, &glow.g, &glow.b, &glow.a}) blur(*pl, s, s * 0.035);
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(s) + static_cast<size_t>(x);
      const double fade = std::clamp((w / 2 - radiusAt(x, y, s)) / (w * 0.03), 0.0, 1.0);
      glow.a[i] = static_cast<float>(glow.a[i] * 0.7 * fade);
    }
  }
  // The ring over its glow.
  for (size_t i = 0; i < c.size(); ++i) {
    const float top = c.a[i] / 255, under = glow.a[i] / 255 * (1 - top), a = top + under;
    if (a <= 0) {
      c.r[i] = glow.r[i], c.g[i] = glow.g[i], c.b[i] = glow.b[i], c.a[i] = 0;
      continue;
    }
    c.r[i] = (c.r[i] * top + glow.r[i] * under) / a;
    c.g[i] = (c.g[i] * top + glow.g[i] * under) / a;
    c.b[i] = (c.b[i] * top + glow.b[i] * under) / a;
    c.a[i] = a * 255;
  }
  return halved(c);
}

Picture innerRing(int d) {
  Canvas c(2 * d);
  const int s = c.s;
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(s) + static_cast<size_t>(x);
      c.r[i] = c.g[i] = c.b[i] = 255;
      const double radius = radiusAt(x, y, s);
      if (radius < s * 0.31 || radius > s * 0.335) {
        c.a[i] = 0;
        continue;
      }
      // Four dashes, each a fifth of a half turn, on a faint ring.
      const bool dash = std::fmod(polar(x, y, s).turn * 2 * kPi, kPi / 2) < kPi / 5;
      c.a[i] = dash ? 200.0f : 40.0f;
    }
  }
  return halved(c);
}

namespace {

// The band of radii the picture's visible pixels lie in, widened by a
// margin: a ring is a thin band, and nothing off it needs turning. Found
// once per ring, not once per frame.
struct Band {
  double inside, outside;
};

Band bandOf(const Picture& p) {
  const double cx = (p.w - 1) / 2.0, cy = (p.h - 1) / 2.0;
  double nearest = std::min(p.w, p.h) / 2.0 + 1, farthest = 0;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      if (p.rgba[(static_cast<size_t>(y) * static_cast<size_t>(p.w) + static_cast<size_t>(x)) * 4 + 3] != 0) {
        const double r = std::hypot(x - cx, y - cy);
        nearest = std::min(nearest, r);
        farthest = std::max(farthest, r);
      }
    }
  }
  // A turned pixel reads its neighbours within 1.5 pixels of its radius.
  return {std::max(0.0, nearest - 2), farthest + 2};
}

// turned, visiting only the pixels of the band.
Picture turnedAbout(const Picture& p, double angle, Band band) {
  Picture out;
  out.w = p.w, out.h = p.h;
  out.rgba.assign(p.rgba.size(), 0);
  if (p.w < 2 || p.h < 2) return out;
  const double cx = (p.w - 1) / 2.0, cy = (p.h - 1) / 2.0;
  const double cs = std::cos(angle), sn = std::sin(angle);
  // Nothing lies outside the largest circle inside the square.
  const double reach = std::min(std::min(p.w, p.h) / 2.0 + 1, band.outside);
  const double inside = band.inside;
  const auto stride = static_cast<size_t>(p.w) * 4;
  for (int y = 0; y < out.h; ++y) {
    const double uy = y - cy;
    if (uy * uy > reach * reach) continue;
    // The row crosses the band in one span, or in two around the hole; a
    // pixel either side of each end, for rounding. The test per pixel
    // decides.
    const double outer = std::sqrt(reach * reach - uy * uy);
    const double hole = inside * inside > uy * uy ? std::sqrt(inside * inside - uy * uy) : 0.0;
    const auto col = [&](double ux) { return std::clamp(static_cast<int>(std::floor(cx + ux)), 0, out.w - 1); };
    const int spans[2][2] = {{col(-outer - 1), col(-hole + 1)}, {col(hole - 1), col(outer + 1)}};
    uint8_t* row = &out.rgba[static_cast<size_t>(y) * stride];
    int from = 0;
    for (const auto& span : spans) {
      for (int x = std::max(span[0], from); x <= span[1]; ++x) {
        const double ux = x - cx;
        const double r2 = ux * ux + uy * uy;
        if (r2 > reach * reach || r2 < inside * inside) continue;
        const double sx = cx + ux * cs + uy * sn, sy = cy - ux * sn + uy * cs;
        if (sx < 0 || sy < 0) continue;
        const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
        // The square's outermost pixels are transparent: reading from them
        // only, nothing is lost at its edges.
        if (x0 < 0 || y0 < 0 || x0 + 1 >= p.w || y0 + 1 >= p.h) continue;
        const uint8_t* a = &p.rgba[static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4];
        const uint8_t* b = a + stride;
        if ((a[3] | a[7] | b[3] | b[7]) == 0) continue;
        // Bilinear weights in 1/256ths.
        const auto fx = static_cast<uint32_t>((sx - x0) * 256 + 0.5), fy = static_cast<uint32_t>((sy - y0) * 256 + 0.5);
        const uint32_t w00 = (256 - fx) * (256 - fy), w10 = fx * (256 - fy), w01 = (256 - fx) * fy, w11 = fx * fy;
        uint8_t* o = row + static_cast<size_t>(x) * 4;
        for (int k = 0; k < 4; ++k) {
          o[k] = static_cast<uint8_t>((a[k] * w00 + a[k + 4] * w10 + b[k] * w01 + b[k + 4] * w11 + 32768) >> 16);
        }
      }
      from = span[1] + 1;  // the spans meet on a row with no hole
    }
  }
  return out;
}

}  // namespace

Picture turned(const Picture& p, double angle) { return turnedAbout(p, angle, bandOf(p)); }

void layOver(Picture& below, const Picture& above) {
  for (size_t i = 0; i + 3 < below.rgba.size() && i + 3 < above.rgba.size(); i += 4) {
    const float top = above.rgba[i + 3] / 255.0f;
    if (top <= 0) continue;
    const float under = below.rgba[i + 3] / 255.0f * (1 - top), a = top + under;
    for (size_t k = 0; k < 3; ++k) {
      below.rgba[i + k] = byte((above.rgba[i + k] * top + below.rgba[i + k] * under) / a);
    }
    below.rgba[i + 3] = byte(a * 255);
  }
}

std::vector<uint8_t> encodePNG(const Picture& p) {
  const size_t stride = static_cast<size_t>(p.w) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * static_cast<size_t>(p.h));
  for (size_t y = 0; y < static_cast<size_t>(p.h); ++y) {
    raw.push_back(0);  // no row filter
    raw.insert(raw.end(), p.rgba.begin() + static_cast<std::ptrdiff_t>(y * stride),
               p.rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride));
  }
  // Stored, not compressed: these are read back at once and then deleted,
  // and compressing would cost more than the rest of the drawing.
  std::vector<uint8_t> idat(compressBound(static_cast<uLong>(raw.size())));
  z_stream z{};
  deflateInit(&z, Z_NO_COMPRESSION);
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  deflate(&z, Z_FINISH);
  idat.resize(z.total_out);
  deflateEnd(&z);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  for (const int v : {p.w, p.h}) {
    for (int sh = 24; sh >= 0; sh -= 8) ihdr.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> sh));
  }
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
  appendChunk(out, "IHDR", ihdr);
  appendChunk(out, "IDAT", idat);
  appendChunk(out, "IEND", {});
  return out;
}

std::filesystem::path spinnerFrame(const std::filesystem::path& dir, int i) {
  return dir / fmt::format("{:03}.png", i);
}

std::string spinnerPattern(const std::filesystem::path& dir) {
  // A folder name with "%" in it would read as part of the pattern.
  std::string d = utf8FromPath(dir);
  std::string escaped;
  for (const char c : d) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return utf8FromPath(pathFromUtf8(escaped) / "%03d.png");
}

Status drawSpinner(int d, int turn, const std::filesystem::path& dir, const Context& ctx) {
  if (d <= 0 || turn <= 0 || turn > 999) return errorf("no spinner of {} pixels in {} frames", d, turn);
  std::filesystem::path part = dir;
  part += ".part";
  std::error_code ec;
  std::filesystem::remove_all(part, ec);
  std::filesystem::remove_all(dir, ec);
  if (auto st = platform::makeDirs(part, std::filesystem::perms(0755)); !st) return st;
  const Picture outer = outerRing(d), inner = innerRing(d);
  const Band outerBand = bandOf(outer), innerBand = bandOf(inner);
  for (int i = 0; i < turn; ++i) {
    if (ctx.done()) {
      std::filesystem::remove_all(part, ec);
      return ctx.error();
    }
    Picture frame = turnedAbout(outer, 2 * kPi * i / turn, outerBand);
    layOver(frame, turnedAbout(inner, -kPi / 2 * i / turn, innerBand));
    if (auto st = platform::writeFile(spinnerFrame(part, i), encodePNG(frame), platform::FileMode::Shared); !st) {
      std::filesystem::remove_all(part, ec);
      return st;
    }
  }
  std::filesystem::rename(part, dir, ec);
  if (ec) {
    const Error e = Error::system(fmt::format("rename {}", utf8FromPath(part)), ec);
    std::filesystem::remove_all(part, ec);
    return e;
  }
  return {};
}

}  // namespace lagwell::relay
