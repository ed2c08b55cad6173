/*
 * Stamp copies the picture into a taller raster, paints the added rows in the colour bandPaper
 * picks, then has letter draw each non-empty text there. Both painting steps go through Fill,
 * which keeps writes inside the raster. The input picture is only read.
 */
#include "strips/band.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace kesh::strips {

namespace {

// Rounds halves away from zero.
int RoundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

void Fill(Raster& img, Rect r, RGBA c) {
  r.x0 = std::max(r.x0, 0);
  r.y0 = std::max(r.y0, 0);
  r.x1 = std::min(r.x1, img.width);
  r.y1 = std::min(r.y1, img.height);
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) img.Set(x, y, c);
  }
}

}  // namespace

RGBA bandPaper(const Raster& picture) {
  const int w = picture.width;
  if (w <= 0 || picture.height <= 0) return Paper;
  const int row = picture.height < 3 ? 0 : picture.height - 3;
  const int last = std::max(w - 1, 0);
  const int span = std::max(w - 5, 0);
  // Needs no starting value: luma is at least 0, so the first sample beats -1.
  RGBA best;
  double best_luma = -1;
  for (int i = 0; i < 8; ++i) {
    // At width 300 the samples run from x 2 to 297; below width 3, last keeps x inside the row.
    const int x = std::min(last, span * i / 7 + 2);
    const RGBA c = picture.At(x, row);
    const double luma = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    if (luma > best_luma) {
      best_luma = luma;
      best = RGBA{c.r, c.g, c.b, 255};
    }
  }
  return best_luma >= 128 ? best : Paper;
}

void letter(Raster& img, Rect clip, std::string_view text, int x, int top, int scale) {
  static const Glyph* const missing = glyphOf(U'?');
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(i));
    i += static_cast<size_t>(d.size);
    const Glyph* g = glyphOf(d.rune);
    if (g == nullptr) g = missing;
    for (int r = 0; r < 9; ++r) {
      for (int c = 0; c < 5; ++c) {
        if (((*g)[static_cast<size_t>(r)] >> (4 - c) & 1) == 0) continue;
        Rect dot{x + scale * c, top + scale * r, x + scale * (c + 1), top + scale * (r + 1)};
        // Fill clips to the raster alone; without this cut, dots could land on the picture above
        // the band.
        dot.x0 = std::max(dot.x0, clip.x0);
        dot.y0 = std::max(dot.y0, clip.y0);
        dot.x1 = std::min(dot.x1, clip.x1);
        dot.y1 = std::min(dot.y1, clip.y1);
        Fill(img, dot, Ink);
      }
    }
    // A text far longer than the band is cut once it has left it.
    x += 6 * scale;
    if (x >= clip.x1) return;
  }
}

Raster Stamp(const Raster& picture, std::string_view left, std::string_view right) {
  const int w = picture.width, h = picture.height;
  // Width 1536 gives 46 rows; width 300 gives 9, raised to 14.
  const int band_h = std::max(RoundHalfAway(w * 0.03), 14);
  Raster out(w, h + band_h);
  std::memcpy(out.pix.data(), picture.pix.data(), std::min(picture.pix.size(), out.pix.size()));
  const Rect band{0, h, w, h + band_h};
  Fill(out, band, bandPaper(picture));
  const int scale = std::max(RoundHalfAway(0.46 * band_h / 7), 1);
  const int margin = RoundHalfAway(w * 0.012);
  // Centres the seven rows above the descenders: a 46-row band at scale 3 leaves 12 above.
  const int top = h + (band_h - 7 * scale) / 2;
  if (!left.empty()) letter(out, band, left, margin, top, scale);
  if (!right.empty()) {
    const int n = static_cast<int>(RuneCount(right));
    // The last glyph has no gap after it, hence 6n - 1 columns. A long text starts at negative x
    // and loses its left end.
    letter(out, band, right, w - margin - scale * (6 * n - 1), top, scale);
  }
  return out;
}

}  // namespace kesh::strips
