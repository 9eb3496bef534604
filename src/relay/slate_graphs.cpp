// The filter graphs of a clip: the spinner's two rings, turning them over the
// page, and the tail that scales to the stream's size, colours and pixel
// format.
#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"
#include "relay/slate_helpers.h"
#include "relay/slate_parts.h"
#include "relay/tools.h"

namespace lagwell::relay {

using namespace slate_helpers;

// Integer arithmetic rounds down, and d is made even so that d / 2 is exact. A 1920x1080 page
// gives d = 496 centred on (1459, 540), so the corner is (1211, 292). A square page counts as
// landscape.
ringPlace ringPlacement(int w, int h) {
  const bool portrait = w < h;
  int d = portrait ? w * 56 / 100 : h * 46 / 100;
  d -= d % 2;
  const int cx = portrait ? w - w * 8 / 100 - w * 28 / 100 : w * 76 / 100;
  const int cy = portrait ? h * 25 / 100 : h / 2;
  return {d, cx - d / 2, cy - d / 2};
}

// Draws both rings on a canvas of twice their final side and scales them down, which smooths the
// edges. f is the angle around the centre as a fraction from 0 to 1, starting at the right, where
// the dot sits.
std::string ringsGraph(int w, int h) {
  const int d = ringPlacement(w, h).d;
  const int s = 2 * d;
  const std::string f = "mod(atan2(Y-H/2,X-W/2)+2*PI,2*PI)/(2*PI)";
  const std::string dot = "lt(hypot(X-W*0.935,Y-H/2),W*0.04)";
  const std::string r = "hypot(X-W/2,Y-H/2)";
  // The ring starts white and falls to 255 - fall as f nears 1. With 15, 63 and 191 that is 240,
  // 192 and 64, the dot's own colour, so the tail runs into the dot without a seam.
  auto channel = [&](int inDot, int fall) { return fmt::format("'if({},{},255-{}*pow({},3))'", dot, inDot, fall, f); };
  std::string g;
  g += fmt::format(
      "color=c=black@0:s={}x{}:d=1,format=rgba,geq=r={}:g={}:b={}:a='if({},255,if(between({},W*0.395,W*0.475),255*pow({"
      "},1.6),0))',split[ring][halo];\n",
      s, s, channel(240, 15), channel(192, 63), channel(64, 191), dot, r, f);
  // The glow fades out before the canvas edge: cut off there, it would show
  // the square's edges once the ring turns.
  g += fmt::format(
      "[halo]gblur=sigma={:.1f},colorchannelmixer=aa=0.7,"
      "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*clip((W/2-{})/(W*0.03),0,1)'[glow];\n",
      s * 0.035, r);
  g += fmt::format("[glow][ring]overlay=format=auto,scale={}:{}[outer];\n", d, d);
  // Four white dashes: in each quarter turn the first 36 of 90 degrees have alpha 200 and the rest
  // 40.
  g += fmt::format(
      "color=c=black@0:s={}x{}:d=1,format=rgba,geq=r=255:g=255:b=255:a='if(between({},W*0.31,W*0.335),if(lt(mod(mod("
      "atan2(Y-H/2,X-W/2)+2*PI,2*PI),PI/2),PI/5),200,40),0)',scale={}:{}[inner]\n",
      s, s, r, d, d);
  return g;
}

// One ffmpeg run writes both pictures. The graph goes through a file beside the outer picture,
// which is removed whether or not the run succeeds.
Status spinnerRings(int w, int h, const fs::path& outer, const fs::path& inner, const Context& ctx) {
  fs::path graph = outer;
  graph += ".graph";
  if (auto st = platform::writeFile(graph, ringsGraph(w, h), platform::FileMode::Shared); !st) return st;
  RunResult r = run(kRingsTimeout, "ffmpeg",
                    {"-v", "error", "-y", "-filter_complex_script", graph.string(), "-map", "[outer]", "-frames:v", "1",
                     outer.string(), "-map", "[inner]", "-frames:v", "1", inner.string()},
                    ctx);
  removeFile(graph);
  if (!r.status) return errorf("draw spinner: {} {}", r.status.error().message(), trimSpace(r.output));
  return {};
}

// rings is the input index of the outer ring, and the inner ring must be the next input; offset
// starts the turning that many frames in. With turn = 30, frame 15 has the outer ring at 180
// degrees and the inner one at 45 the other way.
std::string spinnerGraph(int w, int h, int turn, int rings, int offset, const std::string& tail) {
  const ringPlace at = ringPlacement(w, h);
  std::string g;
  g += fmt::format("[{}:v]format=rgba,rotate=a='2*PI*(n+{})/{}':c=none:ow=iw:oh=ih[spin];\n", rings, offset, turn);
  g += fmt::format("[{}:v]format=rgba,rotate=a='-PI/2*(n+{})/{}':c=none:ow=iw:oh=ih[dash];\n", rings + 1, offset, turn);
  g += "[spin][dash]overlay=format=auto[rings];\n";
  g += fmt::format("[0:v][rings]overlay=x={}:y={}:format=rgb,{}", at.x, at.y, tail);
  return g;
}

// Software encoders, whose names start with "lib", get planar 10-bit; the others get p010le.
std::string pixelFormat(const Props& p, const std::string& encoder) {
  if (!contains(prop(p, "pix_fmt"), "10")) return "yuv420p";
  return startsWith(encoder, "lib") ? "yuv420p10le" : "p010le";
}

// A colour space or range not listed here adds no option, leaving the choice to the scale filter.
// For 1920x1080, bt709 and tv the result is
// "scale=1920:1080:out_color_matrix=bt709:out_range=tv,format=" and the pixel format.
std::string tailFilter(const Props& p, const std::string& pixFmt) {
  std::string t = fmt::format("scale={}:{}", prop(p, "width"), prop(p, "height"));
  const std::string space = prop(p, "color_space");
  if (space == "bt709") t += ":out_color_matrix=bt709";
  if (space == "smpte170m" || space == "bt470bg") t += ":out_color_matrix=bt601";
  const std::string range = prop(p, "color_range");
  if (range == "tv" || range == "pc") t += ":out_range=" + range;
  return t + ",format=" + pixFmt;
}

}  // namespace lagwell::relay
