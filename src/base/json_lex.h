#pragma once
// The lexical steps of hand-written scanners over JSON text that find a
// value's bounds before (or instead of) decoding it: JSON's own white space
// and the end of a string literal.

#include <cstddef>
#include <string_view>

namespace kesh::json {

// JSON's white space: space, tab, line feed, carriage return (and nothing
// else, unlike TrimSpace).
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first position at or after i that is not JSON white space.
constexpr size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The position after the string literal whose opening quote is s[i]; npos
// when it does not close. Escapes are stepped over, not checked. Each quote
// is found with a search of the bytes (memchr), then taken when an even
// number of backslashes stands before it.
inline size_t StringEnd(std::string_view s, size_t i) {
  for (size_t from = i + 1;;) {
    const size_t q = s.find('"', from);
    if (q == std::string_view::npos) return q;
    size_t slashes = 0;
    while (q - slashes > i + 1 && s[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    from = q + 1;
  }
}

}  // namespace kesh::json
