// The delay screen's spinner, drawn in process: an outer ring with a bright
// dot and a soft glow, and an inner ring of dashes, turned a step per frame
// and written as PNG pictures that the clip's encoder lays over the page.
// One full turn is all a clip needs: the outer ring is back where it began
// after it, and the dashes, a quarter turn on, look the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace lagwell::relay {

// RGBA with straight (not premultiplied) alpha, row after row.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

// The two rings, d pixels square.
Picture outerRing(int d);
Picture innerRing(int d);

// p turned about its centre by angle radians, clockwise on screen; what
// comes from outside p is transparent.
Picture turned(const Picture& p, double angle);

// Lays above over below (same size).
void layOver(Picture& below, const Picture& above);

std::vector<uint8_t> encodePNG(const Picture& p);

// The name of spinner frame i in a folder of them, and the pattern ffmpeg
// reads them by.
std::filesystem::path spinnerFrame(const std::filesystem::path& dir, int i);
std::string spinnerPattern(const std::filesystem::path& dir);

// Writes the turn frames of one spinner turn, d pixels square, into dir,
// which appears whole or not at all.
Status drawSpinner(int d, int turn, const std::filesystem::path& dir, const Context& ctx = Context());

}  // namespace lagwell::relay
