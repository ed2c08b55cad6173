#pragma once
// Internal to base's JSON code: the syntax checker behind Valid, Compact,
// Indent, raw values and Document::Parse. Its error texts are fixed byte for
// byte ("invalid character 'x' looking for beginning of value", "unexpected
// end of JSON input"): callers and peers compare them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::json::internal {

// Deeper nesting than this many open containers is refused.
inline constexpr size_t kMaxDepth = 10000;

struct ScanReport {
  // A string holds bytes that are not valid UTF-8 or a \u escape of a lone
  // surrogate: readers must repair it (to U+FFFD) before reading it.
  bool needs_repair = false;
};

// Checks that src is exactly one JSON value (white space around it allowed).
// When out is not null, appends the value without insignificant white space;
// with escape, `<` `>` `&` and U+2028/U+2029 are escaped as the encoder does.
// Errors: kInvalidArgument with the syntax error's text.
[[nodiscard]] Status Scan(std::string_view src, std::string* out, bool escape,
                          ScanReport* report = nullptr);

// Re-indents compact JSON (as Scan writes it) as Indent does (base/json.h),
// starting at nesting level depth (the writer's level when a raw value sits
// inside a larger value).
void IndentCompact(std::string& out, std::string_view compact, std::string_view prefix,
                   std::string_view indent, int depth);

// Appends "\n", prefix and depth copies of indent.
void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth);

// src with every string's invalid UTF-8 bytes and lone surrogate escapes
// replaced by U+FFFD, as the reader reads them. src must be valid JSON.
std::string RepairStrings(std::string_view src);

// Decodes the JSON string literal at src[pos] (pos at the opening quote) into
// out and returns the position after the closing quote. src must be valid,
// repaired JSON.
size_t UnquoteAt(std::string_view src, size_t pos, std::string& out);

// A byte as syntax errors quote it: 'x', '\'', '"', '\n', 'é' (a byte read as
// the rune of the same number).
std::string QuoteChar(unsigned char c);

}  // namespace kesh::json::internal
