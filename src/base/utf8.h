#pragma once
// UTF-8 helpers with Go's rules (unicode/utf8): a rune is invalid when it is a
// surrogate, above U+10FFFF, overlong or cut short, and every such byte counts
// as one U+FFFD of width 1 — as Go's `for range` over a string and
// encoding/json see it. Pure functions, safe for concurrent use.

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

// Go's utf8.DecodeRuneInString: the first rune of s. Empty input gives
// {kRuneError, 0}; an invalid byte {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);
// Go's utf8.DecodeLastRuneInString: the last rune of s.
DecodedRune DecodeLastRune(std::string_view s);
// Go's utf8.EncodeRune: writes 1..4 bytes to buf and returns the count. An
// invalid rune (surrogate, above kMaxRune) is written as U+FFFD.
int EncodeRune(char32_t r, char* buf);
void AppendRune(std::string& out, char32_t r);
// Go's utf8.RuneLen: bytes needed, -1 for an invalid rune.
int RuneLen(char32_t r);
// Go's utf8.ValidRune.
bool ValidRune(char32_t r);

// Go's utf8.RuneCountInString: runes in s, each invalid byte counting one.
size_t RuneCount(std::string_view s);
// Go's utf8.ValidString.
bool ValidUTF8(std::string_view s);

// s with EACH invalid byte replaced by U+FFFD (EF BF BD): the per-byte rule
// of Go's range loop and encoding/json, so "\xe2\x82" gives two U+FFFD. This
// is NOT Go's strings.ToValidUTF8, which replaces a whole run of invalid
// bytes once; that one is ReplaceInvalidRuns. Valid input is copied as is.
std::string ToValidUTF8(std::string_view s);
void AppendValidUTF8(std::string& out, std::string_view s);
// Go's strings.ToValidUTF8(s, replacement): each run of invalid bytes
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
