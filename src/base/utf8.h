#pragma once
// UTF-8 helpers: a rune is invalid when it is a
// surrogate, above U+10FFFF, overlong or cut short, and every such byte counts
// as one U+FFFD of width 1 — as the JSON writer and reader see it. Pure
// functions, safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

namespace kesh {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr int kUTFMax = 4;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  int size;       // bytes taken: 1..4; 0 only for empty input
};

// The first rune of s and its width. Empty input gives
// {kRuneError, 0}; an invalid byte {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s and its width.
DecodedRune DecodeLastRune(std::string_view s);
// Writes r's UTF-8, 1..4 bytes, to buf and returns the count. An
// invalid rune (surrogate, above kMaxRune) is written as U+FFFD.
int EncodeRune(char32_t r, char* buf);
void AppendRune(std::string& out, char32_t r);
// The bytes r's UTF-8 needs, -1 for an invalid rune.
int RuneLen(char32_t r);
// Whether r is a rune UTF-8 can hold: at most U+10FFFF and not a surrogate.
bool ValidRune(char32_t r);

// The runes in s, each invalid byte counting one.
size_t RuneCount(std::string_view s);
// Whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// s with EACH invalid byte replaced by U+FFFD (EF BF BD): the per-byte rule
// of the JSON writer, so "\xe2\x82" gives two U+FFFD. To replace a whole
// run of invalid bytes once, use ReplaceInvalidRuns. Valid input is copied as is.
std::string ToValidUTF8(std::string_view s);
void AppendValidUTF8(std::string& out, std::string_view s);
// s with each run of invalid bytes
// replaced by one copy of replacement.
std::string ReplaceInvalidRuns(std::string_view s, std::string_view replacement);

// The longest prefix of s of at most n bytes that does not split a valid
// rune (invalid bytes count as one-byte runes). A view into s.
std::string_view CutAtBytes(std::string_view s, size_t n);
// What Go gives for `s[:n]` later written by encoding/json: the plain byte
// cut (n clamped to s.size()), then every invalid byte — including the
// leading bytes of a rune the cut split — as one U+FFFD each.
std::string ByteCutAsJSON(std::string_view s, size_t n);

}  // namespace kesh
