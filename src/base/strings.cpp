/*
 * Classifies and case-maps runes and builds the UTF-8 string helpers on top of that.
 * Classification answers from plain comparisons or by binary search in range tables, which must be
 * sorted. Functions that walk runes decode one at a time and advance by its size in bytes, often
 * with a shortcut for bytes below 0x80. Helpers that return a string_view, and Cut, point into the
 * caller's bytes, so those must outlive the result; the others build new strings. Nothing here
 * keeps mutable state.
 */
#include "base/strings.h"
#include "base/unicode_class.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/internal/unicode_tables.h"
#include "base/utf8.h"

namespace kesh {
namespace {

// Finds the case range that holds r, or null when r lies before the first range or in a gap
// between two. The table must be sorted by lo and its ranges must not overlap, since only one
// candidate is checked.
const internal::CaseRange* FindCase(char32_t r) {
  const auto* begin = internal::kCaseRanges;
  const auto* end = begin + internal::kCaseRangesLen;
  const auto* it = std::upper_bound(begin, end, static_cast<uint32_t>(r),
                                    [](uint32_t v, const internal::CaseRange& c) { return v < c.lo; });
  // upper_bound gives the first range that starts after r, so the candidate is the one before it;
  // at the first entry there is none to step back to.
  if (it == begin) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

enum CaseKind { kUpper, kLower };

// Returns r unchanged when it has no mapping. ASCII input gives ASCII output for both kinds, which
// MapRunes relies on.
char32_t MapCase(char32_t r, CaseKind kind) {
  if (r < 0x80) {
    if (kind == kUpper && r >= 'a' && r <= 'z') return r - ('a' - 'A');
    if (kind == kLower && r >= 'A' && r <= 'Z') return r + ('a' - 'A');
    return r;
  }
  const internal::CaseRange* c = FindCase(r);
  if (!c) return r;
  int32_t d = kind == kUpper ? c->d_upper : c->d_lower;
  // This marker is not a distance and must be caught before the addition below. It stands for
  // ranges where upper and lower case alternate: with lo U+0100, U+0101 has offset 1, which clears
  // to 0 for upper case (U+0100) and is set to 1 for lower case (U+0101).
  if (d == internal::kUpperLower) {
    // Even offsets are upper case, odd ones lower case.
    return c->lo + (((r - c->lo) & ~char32_t{1}) | (kind == kLower ? 1 : 0));
  }
  return static_cast<char32_t>(static_cast<int32_t>(r) + d);
}

// The ASCII white space set (\t \n \v \f \r and the blank).
inline bool AsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Applies f to each rune and encodes the results. For ASCII input the result is stored as a single
// byte, so f must map ASCII to ASCII; SimpleFold would not do, as it takes k to U+212A. A mapped
// rune can need more bytes than its source, so the reserved size is only a first estimate.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, f(d.rune));
    i += d.size;
  }
  return out;
}

bool InCutset(char32_t r, std::string_view cutset) {
  // A plain byte search is enough here because bytes below 0x80 do not occur inside a multi-byte
  // UTF-8 sequence.
  if (r < 0x80) return cutset.find(static_cast<char>(r)) != std::string_view::npos;
  for (size_t i = 0; i < cutset.size();) {
    DecodedRune d = DecodeRune(cutset.substr(i));
    if (d.rune == r) return true;
    i += d.size;
  }
  return false;
}

// Same search as FindCase, for membership only. The template serves both the 16-bit and 32-bit
// tables; callers choose by whether r exceeds 0xFFFF.
template <class R>
bool InTable(const R* table, size_t len, uint32_t r) {
  const R* end = table + len;
  const R* it = std::upper_bound(table, end, r, [](uint32_t v, const R& x) { return v < x.lo; });
  if (it == table) return false;
  --it;
  return r <= it->hi;
}

}  // namespace

bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds upper case onto lower case, so one range test serves both: A (0x41)
  // becomes 0x61. The neighbours stay outside, as @ becomes 0x60 and [ becomes 0x7B.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  if (r <= 0xFFFF) return InTable(internal::kLetter16, internal::kLetter16Len, r);
  return InTable(internal::kLetter32, internal::kLetter32Len, r);
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  if (r <= 0xFFFF) return InTable(internal::kUpper16, internal::kUpper16Len, r);
  return InTable(internal::kUpper32, internal::kUpper32Len, r);
}

bool IsPunct(char32_t r) {
  if (r <= 0xFFFF) return InTable(internal::kPunct16, internal::kPunct16Len, r);
  return InTable(internal::kPunct32, internal::kPunct32Len, r);
}

bool IsSymbol(char32_t r) {
  if (r <= 0xFFFF) return InTable(internal::kSymbol16, internal::kSymbol16Len, r);
  return InTable(internal::kSymbol32, internal::kSymbol32Len, r);
}

bool IsFormatChar(char32_t r) {
  // U+00AD, the soft hyphen, is the lowest format character, so smaller runes skip the search.
  if (r < 0xAD) return false;
  if (r <= 0xFFFF) return InTable(internal::kFormat16, internal::kFormat16Len, r);
  return InTable(internal::kFormat32, internal::kFormat32Len, r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  if (r <= 0xFFFF) return InTable(internal::kDigit16, internal::kDigit16Len, r);
  return InTable(internal::kDigit32, internal::kDigit32Len, r);
}

// The white space set is small enough to spell out. Zero width space, U+200B, lies just past the
// 2000 to 200A run and does not count.
bool IsSpace(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

char32_t ToLowerRune(char32_t r) { return MapCase(r, kLower); }
char32_t ToUpperRune(char32_t r) { return MapCase(r, kUpper); }

// Returns the next rune that is equal to r when case is ignored, so that repeated calls go round
// all such runes and come back to r. From K the steps are k, then U+212A. A rune without case
// variants returns itself. The orbit table must be sorted by its from field.
char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  if (r < 0x80) {
    // ASCII orbits: K k U+212A and S s U+017F; other letters swap case.
    if (r == 'K') return 'k';
    if (r == 'k') return 0x212A;
    if (r == 'S') return 's';
    if (r == 's') return 0x17F;
    if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
    if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
    return r;
  }
  const auto* begin = internal::kCaseOrbit;
  const auto* end = begin + internal::kCaseOrbitLen;
  const auto* it = std::lower_bound(begin, end, static_cast<uint32_t>(r),
                                    [](const internal::FoldPair& p, uint32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  // Orbits not in the table are simple pairs: an upper-case rune moves to its lower case, and a
  // rune that lowering leaves alone moves to its upper case, or stays put if it has none.
  if (char32_t l = ToLowerRune(r); l != r) return l;
  return ToUpperRune(r);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      ++start;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t stop = s.size();
  while (stop > start) {
    auto c = static_cast<unsigned char>(s[stop - 1]);
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      --stop;
      continue;
    }
    // Decoding sees only the part after start, so it cannot reach back into bytes already trimmed.
    // When all of s is space, start has met stop and this loop does not run.
    DecodedRune d = DecodeLastRune(s.substr(start, stop - start));
    if (!IsSpace(d.rune)) break;
    stop -= d.size;
  }
  return s.substr(start, stop - start);
}

// Splits around runs of white space and yields no empty fields: a text of blank, a, two blanks, b
// gives a and b. A field is copied out when the space after it is reached.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, field_start = 0;
  bool in_field = false;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    int size = 1;
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      r = d.rune;
      size = d.size;
    }
    bool space = r < 0x80 ? AsciiSpace(static_cast<unsigned char>(r)) : IsSpace(r);
    if (space) {
      if (in_field) out.emplace_back(s.substr(field_start, i - field_start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      field_start = i;
    }
    i += size;
  }
  // A field that runs to the end of s has no space to close it.
  if (in_field) out.emplace_back(s.substr(field_start));
  return out;
}

std::string ToLower(std::string_view s) {
  // ASCII, the common case, lowers byte by byte.
  std::string out(s);
  for (char& c : out) {
    // Lowering a non-ASCII rune can change its length, so the in-place work is dropped and the
    // whole of s is mapped again.
    if (static_cast<unsigned char>(c) >= 0x80) return MapRunes(s, ToLowerRune);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

// Compares rune by rune rather than by length, since equal texts can differ in bytes: k is one
// byte and its match U+212A is three.
bool EqualFold(std::string_view s, std::string_view t) {
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    char32_t sr, tr;
    auto sc = static_cast<unsigned char>(s[i]);
    auto tc = static_cast<unsigned char>(t[j]);
    if (sc < 0x80) {
      sr = sc;
      ++i;
    } else {
      DecodedRune d = DecodeRune(s.substr(i));
      sr = d.rune;
      i += d.size;
    }
    if (tc < 0x80) {
      tr = tc;
      ++j;
    } else {
      DecodedRune d = DecodeRune(t.substr(j));
      tr = d.rune;
      j += d.size;
    }
    if (sr == tr) continue;
    // Putting the smaller rune in sr leaves one direction to test, and makes tr below 0x80 mean
    // that both are ASCII.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      // Upper case sorts before lower case in ASCII, so the only match left is a capital and its
      // own small letter: A is 65, and 65 plus 97 minus 65 is 97, a.
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // SimpleFold walks the orbit upwards, wrapping to the smallest member.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  // If one string ends first, the other still has runes left and the two differ.
  return i == s.size() && j == t.size();
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The cutset is a set of runes in any order, not a prefix. An empty cutset trims nothing.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}

bool ContainsRune(std::string_view s, char32_t r) {
  if (r == kRuneError) {
    // U+FFFD also matches an invalid byte.
    for (size_t i = 0; i < s.size();) {
      DecodedRune d = DecodeRune(s.substr(i));
      if (d.rune == kRuneError) return true;
      i += d.size;
    }
    return false;
  }
  // A value that is no valid rune has no UTF-8 form to search for. For the rest, comparing the
  // encoded bytes is enough, as one rune's encoding does not appear inside another's.
  if (!ValidRune(r)) return false;
  char buf[4];
  int n = EncodeRune(r, buf);
  return s.find(std::string_view(buf, n)) != std::string_view::npos;
}

// An empty string passes, so a caller that needs digits must check the length as well.
bool IsLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (InCutset(d.rune, chars)) return true;
    i += d.size;
  }
  return false;
}

// The position counts bytes, not runes. An empty substr is found at 0 here and at s.size() by
// LastIndex.
ptrdiff_t Index(std::string_view s, std::string_view substr) {
  size_t p = s.find(substr);
  return p == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(p);
}

ptrdiff_t LastIndex(std::string_view s, std::string_view substr) {
  size_t p = s.rfind(substr);
  return p == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(p);
}

size_t Count(std::string_view s, std::string_view substr) {
  // An empty substr matches around every rune, so abc gives 4. The search below would not advance
  // on it and would never end.
  if (substr.empty()) return RuneCount(s) + 1;
  size_t n = 0;
  // Resuming after the whole match keeps matches from overlapping: aa occurs twice in aaaa.
  for (size_t p = s.find(substr); p != std::string_view::npos; p = s.find(substr, p + substr.size()))
    ++n;
  return n;
}

// A negative n sets no limit, zero gives no parts, and a positive n gives at most n parts, the
// last holding the unsplit rest. With n 2, a,b,c splits into a and b,c.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Explode into runes (invalid bytes one each), the last holding the rest.
    while (!s.empty()) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s);
        return out;
      }
      DecodedRune d = DecodeRune(s);
      out.emplace_back(s.substr(0, d.size));
      s.remove_prefix(d.size);
    }
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t p = s.find(sep);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
  // The rest is added even when empty, so a trailing separator yields a final empty part and an
  // empty s yields one empty part. With an empty sep, an empty s yields none.
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

namespace {
template <class Seq>
std::string JoinSeq(const Seq& parts, std::string_view sep) {
  size_t total = 0;
  for (const auto& p : parts) total += std::string_view(p).size() + sep.size();
  std::string out;
  out.reserve(total);
  // A flag is used rather than a test for empty output, because an empty first part must still be
  // followed by a separator.
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += std::string_view(p);
  }
  return out;
}
}  // namespace

std::string Join(std::span<const std::string> parts, std::string_view sep) {
  return JoinSeq(parts, sep);
}
std::string Join(std::span<const std::string_view> parts, std::string_view sep) {
  return JoinSeq(parts, sep);
}
std::string Join(std::initializer_list<std::string_view> parts, std::string_view sep) {
  return JoinSeq(parts, sep);
}

std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s) {
  std::string out;
  if (old_s.empty()) {
    // Go inserts new before every rune and at the end.
    out.reserve(s.size() + (s.size() + 1) * new_s.size());
    // With an empty old_s, replacing in ab with - gives -a-b-.
    out += new_s;
    for (size_t i = 0; i < s.size();) {
      DecodedRune d = DecodeRune(s.substr(i));
      out += s.substr(i, d.size);
      out += new_s;
      i += d.size;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  // The search continues in s after the match and not in the output, so inserted text is not
  // replaced again even if it contains old_s.
  for (size_t p = s.find(old_s); p != std::string_view::npos; p = s.find(old_s, start)) {
    out += s.substr(start, p - start);
    out += new_s;
    start = p + old_s.size();
  }
  out += s.substr(start);
  return out;
}

std::string Repeat(std::string_view s, size_t count) {
  std::string out;
  out.reserve(s.size() * count);
  for (size_t i = 0; i < count; ++i) out += s;
  return out;
}

// Splits at the first sep only: a=b=c gives a and b=c. Without a match the first part is all of s
// and the flag is false.
CutResult Cut(std::string_view s, std::string_view sep) {
  size_t p = s.find(sep);
  if (p == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, p), s.substr(p + sep.size()), true};
}

// The limits are exclusive, so an exact unit stays in the smaller one: 1024 gives 1024 B, 1025
// gives 1.0 KB, and 1048576 gives 1024.0 KB. Negative values are printed in bytes.
std::string BytesText(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n > kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n > kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
  if (n <= kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKiB);
}

std::string Comma(int64_t n) {
  // Through the unsigned magnitude, so the smallest int64 has one too.
  const uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = std::to_string(mag);
  std::string out = n < 0 ? "-" : "";
  if (digits.size() < 4) return out + digits;
  // The leading group takes the digits left over from groups of three: 1234567 has one, giving
  // 1,234,567. When none are left over, as in 123456, the loop starts at 0 and its test keeps a
  // comma from coming first.
  const size_t first = digits.size() % 3;
  out.append(digits, 0, first);
  for (size_t i = first; i < digits.size(); i += 3) {
    if (i > 0) out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

std::string JoinAnd(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    // The word and stands before the last part alone, so three parts read as a, b and c, and two
    // as a and b.
    out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace kesh
