#pragma once
// The glyph contract: an agent's icon is an SVG text of exactly one path
// with one flat fill and a view box, and nothing that could run, fetch or
// embed anything. Validate says why a text breaks the contract, Path takes
// out the path data and view box, Placeholder gives an agent without a
// glyph a stable shape picked by a hash of its name. Pure functions over
// read-only shapes built once; safe for concurrent use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::agenticon {

// The view box of every placeholder shape.
inline constexpr std::string_view kPlaceholderViewBox = "0 0 24 24";

// The placeholder shapes in a 24 × 24 box. The pick indexes this list, so
// its order is part of the format.
inline constexpr std::array<std::string_view, 16> placeholderSources = {
    "M12 4 A8 8 0 0 1 12 20 A8 8 0 0 1 12 4 Z",
    "M12 4 A8 8 0 0 1 12 20 A8 8 0 0 1 12 4 Z M6 12 L18 12",
    "M12 4 L20 18 L4 18 Z",
    "M12 3 L21 12 L12 21 L3 12 Z",
    "M12 3 L20 7.5 L20 16.5 L12 21 L4 16.5 L4 7.5 Z",
    "M5 7 L12 12 L5 17 M12 7 L19 12 L12 17",
    "M4.5 12 A1.5 1.5 0 0 1 7.5 12 A1.5 1.5 0 0 1 4.5 12 Z M10.5 12 A1.5 1.5 0 0 1 13.5 12 A1.5 1.5 0 0 1 10.5 12 Z "
    "M16.5 12 A1.5 1.5 0 0 1 19.5 12 A1.5 1.5 0 0 1 16.5 12 Z",
    "M4 4 L16 4 L20 8 L20 20 L4 20 Z",
    "M4 8 L20 8 M4 12 L16 12 M4 16 L12 16",
    "M5 5 L19 12 L5 19 Z",
    "M4 12 A8 8 0 0 1 20 12 M12 12 L12 20",
    "M6 4 L6 18 L20 18",
    "M5 5 L19 5 L19 19 L5 19 Z M10.5 12 A1.5 1.5 0 0 1 13.5 12 A1.5 1.5 0 0 1 10.5 12 Z",
    "M12 3 L19 11 L5 11 Z M12 21 L5 13 L19 13 Z",
    "M4 20 A16 16 0 0 1 20 4",
    "M5 5 L19 5 L5 19 L19 19 Z",
};

// The empty string when svg is an acceptable glyph, otherwise the one
// sentence that says why not (shown to the owner and fed back to the
// runtime that drew it). A sentence after "the SVG does not parse: " ends
// in the XML reader's own words.
std::string Validate(std::string_view svg);

// The trimmed d of the glyph's single path and the trimmed viewBox of its
// svg element; ok only when the text read cleanly with exactly one path
// and both values non-empty (both empty otherwise). Checks nothing else of
// the contract: callers run Validate first.
struct GlyphPath {
  std::string d;
  std::string view_box;
  bool ok = false;
};
GlyphPath Path(std::string_view svg);

// The placeholder glyph of an agent name (trimmed, lower-cased): path data
// and kPlaceholderViewBox, both empty for a blank name. The views point
// into the shapes built once for the program's lifetime.
struct PlaceholderGlyph {
  std::string_view d;
  std::string_view view_box;
};
PlaceholderGlyph Placeholder(std::string_view name);

namespace internal {

// One drawing command of a placeholder path: M and L carry x y, A carries
// rx ry rotation large-arc sweep x y, Z nothing.
struct glyphSeg {
  char cmd = 0;
  std::vector<double> args;
  bool operator==(const glyphSeg&) const = default;
};

// The segments of a path text with absolute M, L, A and Z only; empty when
// any part does not read.
std::vector<glyphSeg> parseGlyphPath(std::string_view d);
// The path turned a quarter clockwise (y downwards) about (12, 12).
std::vector<glyphSeg> rotateGlyphPath(const std::vector<glyphSeg>& segs);
// Segments joined by one space, numbers in their shortest exact decimal.
std::string formatGlyphPath(const std::vector<glyphSeg>& segs);
// Four strings per source that parses (turns 0 to 3), sources in order.
std::vector<std::array<std::string, 4>> buildPlaceholderShapes();
// The standard 32-bit FNV-1a of the bytes.
uint32_t Fnv1a32(std::string_view bytes);

}  // namespace internal

}  // namespace kesh::agenticon
