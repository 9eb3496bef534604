// The filter graph of a clip: the spinner's frames over the page, in the
// stream's size, colours and pixel format.
#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"
#include "slate/slate_helpers.h"
#include "slate/slate_parts.h"
#include "tools/tools.h"

namespace lagwell::relay {

using namespace slate_helpers;

RingPlace ringPlacement(int w, int h) {
  const bool portrait = w < h;
  int d = portrait ? w * 56 / 100 : h * 46 / 100;
  d -= d % 2;
  const int cx = portrait ? w - w * 8 / 100 - w * 28 / 100 : w * 76 / 100;
  const int cy = portrait ? h * 25 / 100 : h / 2;
  return {d, cx - d / 2, cy - d / 2};
}

// The stream's colours: the matrix and range a picture is converted with.
std::string colourOptions(const Props& p) {
  std::string t;
  const std::string space = prop(p, "color_space");
  if (space == "bt709") t += ":out_color_matrix=bt709";
  if (space == "smpte170m" || space == "bt470bg") t += ":out_color_matrix=bt601";
  const std::string range = prop(p, "color_range");
  if (range == "tv" || range == "pc") t += ":out_range=" + range;
  return t;
}

std::string clipGraph(const Props& p, int turn, const std::string& fps, const std::string& pixFmt) {
  const int w = toInt(prop(p, "width")), h = toInt(prop(p, "height"));
  const RingPlace at = ringPlacement(w, h);
  const bool deep = contains(pixFmt, "10");
  const std::string colours = colourOptions(p);
  // The page and the spinner are converted once, then repeated: the work
  // per frame is laying one small picture over another.
  const std::string spinScale = colours.empty() ? std::string() : "scale=" + colours.substr(1) + ",";
  std::string g;
  g += fmt::format("[0:v]scale={}:{}{},format={},loop=loop=-1:size=1,setpts=N/({})/TB[page];\n", w, h, colours,
                   deep ? "yuv420p10le" : "yuv420p", fps);
  g += fmt::format("[1:v]{}format={},loop=loop=1:size={},setpts=N/({})/TB[spin];\n", spinScale,
                   deep ? "yuva420p10le" : "yuva420p", turn, fps);
  g += fmt::format("[page][spin]overlay=x={}:y={}:format={},format={}", at.x, at.y, deep ? "yuv420p10" : "yuv420",
                   pixFmt);
  return g;
}

std::string pixelFormat(const Props& p, const std::string& encoder) {
  if (!contains(prop(p, "pix_fmt"), "10")) return "yuv420p";
  return startsWith(encoder, "lib") ? "yuv420p10le" : "p010le";
}

}  // namespace lagwell::relay
