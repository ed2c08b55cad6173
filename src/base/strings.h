#pragma once
// String helpers: Unicode-aware white space, case mapping and
// case-insensitive comparison by the generated tables (Unicode 15, simple
// case mappings, base/gen_unicode_tables.py), plus the small conveniences everyone
// needs. Functions returning std::string_view return views into their
// argument: keep the argument alive. Pure functions, safe for concurrent use.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

// White space: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0, and the
// other White_Space runes (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(char32_t r);
// Letters (category L) and decimal digits (category Nd).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
// General category Cf: format characters such as U+200D, U+00AD, U+202E.
bool IsFormatChar(char32_t r);
// One rune's simple lower and upper case, and the next rune of its case
// orbit (SimpleFold: the smallest rune above r that folds with it, else the
// smallest of the orbit).
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
char32_t SimpleFold(char32_t r);

// s with leading and trailing IsSpace runes removed.
std::string_view TrimSpace(std::string_view s);
// The runs of non-space runes.
std::vector<std::string> Fields(std::string_view s);
// s rune by rune with the simple mappings; each invalid byte becomes
// U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Whether s and t are equal under Unicode simple case folding.
bool EqualFold(std::string_view s, std::string_view t);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// s with the runes of cutset removed from both ends, the left or the
// right.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
bool Contains(std::string_view s, std::string_view substr);
bool ContainsRune(std::string_view s, char32_t r);
bool ContainsAny(std::string_view s, std::string_view chars);
// True when every byte of s is a digit or a lower-case letter a to f, as
// the hex of hashes, keys and commits is written (vacuously true for "").
bool IsLowerHex(std::string_view s);
// Byte offset of the first / last substr, or -1.
ptrdiff_t Index(std::string_view s, std::string_view substr);
ptrdiff_t LastIndex(std::string_view s, std::string_view substr);
// The non-overlapping occurrences of substr in s (an empty substr counts
// runes + 1).
size_t Count(std::string_view s, std::string_view substr);

// s cut at every sep: an empty sep splits after each rune; "" gives [""].
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// As Split, with n > 0 at most n parts (the last holds the rest), n == 0
// none, n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(std::span<const std::string> parts, std::string_view sep);
std::string Join(std::span<const std::string_view> parts, std::string_view sep);
std::string Join(std::initializer_list<std::string_view> parts, std::string_view sep);
// "a", "a and b", "a, b and c": no comma before "and"; none gives "".
std::string JoinAnd(const std::vector<std::string>& parts);
// Digits grouped by threes with ","; a negative number is "-" and its
// grouped digits.
std::string Comma(int64_t n);
// A byte count for a person: "%d B" up to 1024, then one decimal of KB,
// MB above 2^20 and GB above 2^30.
std::string BytesText(int64_t n);
// s with every non-overlapping old replaced by new (an empty old inserts
// new before each rune and at the end).
std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s);
// s count times over.
std::string Repeat(std::string_view s, size_t count);

// s cut around the first sep: `auto [before, after, found] = Cut(s, "=");`
// (found false: before is s, after empty).
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);

}  // namespace kesh
