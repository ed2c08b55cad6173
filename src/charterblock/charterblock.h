#pragma once
// The contract block of an agent's charter: the lines from the marker line
// "<!-- kesh:contract:begin -->" to "<!-- kesh:contract:end -->", which the
// installer owns while the rest of the charter belongs to its author. Finds
// the block's byte span and gives a charter without it. Pure functions of
// their argument, safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

namespace kesh::charterblock {

inline constexpr std::string_view kBegin = "<!-- kesh:contract:begin -->";
inline constexpr std::string_view kEnd = "<!-- kesh:contract:end -->";

// Where a block lies. begin is the byte offset of the opening marker (after
// its line's indentation), -1 when there is none; end is the offset just past
// the closing marker, -1 when no closing marker follows the opening one. ok
// only when both were found; the block is then text[begin, end).
struct Bounds {
  ptrdiff_t begin = -1;
  ptrdiff_t end = -1;
  bool ok = false;
};

// The first block of text. A marker line is a line whose trimmed text is
// exactly the marker; markers inside a ``` or ~~~ fence do not count, unless
// a fence that never closes would hide the only opening marker.
Bounds Span(std::string_view text);

// text without its block and the one newline after it, the text before and
// after the block joined by one "\n"; text unchanged without a complete block.
std::string Strip(std::string_view text);

}  // namespace kesh::charterblock
