#pragma once
// The one image type of the strips: an RGBA raster, with the PNG and JPEG
// decoding of the pictures Codex leaves and the JPEG encoding of the kept
// strip (libpng and libjpeg-turbo underneath; their failures come back as
// errors, never as an exit or a print).
//
// Plain values and pure functions; safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::strips {

// 8-bit colour; in a Raster alpha-premultiplied, as pictures are drawn.
struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// Width × height pixels, rows top to bottom, 4 bytes a pixel (r, g, b, a).
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  Raster() = default;
  // Every pixel transparent black.
  Raster(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0) {}

  RGBA At(int x, int y) const {
    const uint8_t* p = &pix[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  void Set(int x, int y, RGBA c) {
    uint8_t* p = &pix[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
};

// The largest picture decoded, per side; a larger one is refused before
// anything is allocated for it.
inline constexpr int kMaxSide = 8192;

// A PNG or JPEG picture, told apart by its first bytes. Errors: not a PNG
// or JPEG, larger than kMaxSide a side, or the codec's own complaint
// (a cut file among them).
[[nodiscard]] Result<Raster> DecodePicture(std::string_view bytes);

// The raster as a baseline JPEG of the given quality (1 to 100); alpha is
// not kept.
[[nodiscard]] Result<std::string> EncodeJPEG(const Raster& img, int quality);

}  // namespace kesh::strips
