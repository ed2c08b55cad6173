#pragma once
// The paper band under every kept strip: the picture one band taller, the
// band in the colour of the picture's own paper (or a warm white when its
// bottom edge is dark), a short text at each end lettered in a small
// built-in pixel font.
//
// Pure functions; safe for concurrent use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "strips/image.h"

namespace kesh::strips {

// The two texts of the band.
struct Band {
  std::string Left;
  std::string Right;
};

// The product's web address has not been settled: the product's own name
// stands in its place on the band until it is.
inline constexpr std::string_view kDefaultBandRight = "kesh";
inline Band DefaultBand() { return Band{"", std::string(kDefaultBandRight)}; }

// The lettering colour, and the band's when the picture's bottom is dark.
inline constexpr RGBA Ink{41, 38, 36, 255};
inline constexpr RGBA Paper{251, 248, 241, 255};

// The picture with the band under it.
Raster Stamp(const Raster& picture, std::string_view left, std::string_view right);

// The band's colour: the brightest of 8 samples across the picture's third
// row from the bottom when it is light enough, else Paper.
RGBA bandPaper(const Raster& picture);

// A rectangle [x0, x1) × [y0, y1).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One line of text from x, its top row at top, each font dot scale pixels
// square, cut to clip. A character the font lacks is drawn as "?".
void letter(Raster& img, Rect clip, std::string_view text, int x, int top, int scale);

// A glyph: 9 rows top to bottom, the low 5 bits of each, bit 4 leftmost.
using Glyph = std::array<uint8_t, 9>;
// The glyph of r; null when the font lacks it.
const Glyph* glyphOf(char32_t r);
// The number of glyphs in the font.
size_t glyphCount();

}  // namespace kesh::strips
