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
// when it does not close. Escapes are stepped over, not checked.
constexpr size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace kesh::json
