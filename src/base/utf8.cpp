/*
 * Decodes, encodes, counts, repairs and cuts UTF-8 held in byte strings. Reading rests on
 * ValidRuneWidth, the one place that decides whether a multi-byte sequence is well formed; the
 * callers step by its width, or by one byte when it returns 0, so they agree on what is invalid.
 * Counting and validating skip plain ASCII eight bytes at a time. Nothing is shared between calls.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace kesh {
namespace {

// Whether the 8 bytes at p are all ASCII.
inline bool Ascii8(const unsigned char* p) {
  // memcpy lets p have any alignment. The mask tests the top bit of each byte, so byte order does
  // not matter.
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

// Bytes of the valid rune starting at s[i] (i < n, s[i] >= 0x80), or 0 when
// s[i] is an invalid byte.
inline int ValidRuneWidth(const unsigned char* s, size_t i, size_t n) {
  unsigned char c = s[i];
  size_t rem = n - i;
  // 0x80 to 0xBF are continuation bytes that cannot start a rune, and 0xC0 and 0xC1 could only
  // begin overlong forms of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    return rem >= 2 && (s[i + 1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c < 0xF0) {
    if (rem < 3) return 0;
    unsigned char c1 = s[i + 1];
    unsigned char lo = 0x80, hi = 0xBF;
    // The second byte's range is narrowed here. After E0 a byte below A0 would be overlong: E0 80
    // AF would spell 0x2F. After ED a byte above 9F would give a surrogate: ED A0 80 would be
    // 0xD800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c1 < lo || c1 > hi) return 0;
    return (s[i + 2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (rem < 4) return 0;
    unsigned char c1 = s[i + 1];
    unsigned char lo = 0x80, hi = 0xBF;
    // F0 needs at least 90, since F0 90 80 80 is 0x10000, the first rune that takes four bytes. F4
    // stops at 8F, since F4 8F BF BF is 0x10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi) return 0;
    return (s[i + 2] & 0xC0) == 0x80 && (s[i + 3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) return {p[0], 1};
  int w = ValidRuneWidth(p, 0, s.size());
  switch (w) {
    case 2:
      // For C3 A9: 3 << 6 is 0xC0, and 0x29 added to it gives 0xE9.
      return {static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    case 4:
      return {static_cast<char32_t>((p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 |
                                    (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
              4};
    default:
      return {kRuneError, 1};
  }
}

DecodedRune DecodeLastRune(std::string_view s) {
  size_t end = s.size();
  if (end == 0) return {kRuneError, 0};
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Walks back over continuation bytes, at most to the fourth byte from the end, since no rune is
  // longer.
  size_t lim = end >= static_cast<size_t>(kUTFMax) ? end - kUTFMax : 0;
  size_t start = end - 1;
  while (start > lim) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    --start;
  }
  DecodedRune d = DecodeRune(s.substr(start));
  // The rune found must end exactly at the end of s. In "a\x97\xa5" the walk reaches "a", whose
  // width 1 does not cover the three bytes, so the last byte counts as invalid.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

int RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r >= 0xD800 && r <= 0xDFFF) return -1;
  if (r < 0x10000) return 3;
  if (r <= kMaxRune) return 4;
  return -1;
}

int EncodeRune(char32_t r, char* buf) {
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  // Values below 0x800 have already returned and are all valid. The replacement then takes the
  // three-byte branch, so EncodeRune writes 3 bytes where RuneLen gives -1.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (r >> 18));
  buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  char buf[4];
  out.append(buf, EncodeRune(r, buf));
}

size_t RuneCount(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, count = 0;
  while (i < n) {
    // The bound keeps the eight-byte read inside s; a shorter tail goes byte by byte.
    if (i + 8 <= n && Ascii8(p + i)) {
      i += 8;
      count += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
    } else {
      int w = ValidRuneWidth(p, i, n);
      i += w ? w : 1;
    }
    ++count;
  }
  return count;
}

namespace {

// Index of the first invalid byte of s at or after i, or s.size().
size_t FirstInvalid(const unsigned char* p, size_t i, size_t n) {
  while (i < n) {
    if (i + 8 <= n && Ascii8(p + i)) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int w = ValidRuneWidth(p, i, n);
    if (!w) return i;
    i += w;
  }
  return n;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  return FirstInvalid(reinterpret_cast<const unsigned char*>(s.data()), 0, s.size()) == s.size();
}

void AppendValidUTF8(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // s[run, bad) is valid and not yet copied
  // Copies each valid stretch in one go and resumes one byte after the bad one. The rest of a
  // broken sequence is thus judged again: ED A0 80 gives three replacements.
  for (size_t bad = FirstInvalid(p, 0, n); bad < n; bad = FirstInvalid(p, run, n)) {
    out.append(s.data() + run, bad - run);
    out.append(kReplacement, 3);
    run = bad + 1;
  }
  out.append(s.data() + run, n - run);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Enough for valid input; each invalid byte grows from one byte to three, so the string may
  // still reallocate.
  out.reserve(s.size());
  AppendValidUTF8(out, s);
  return out;
}

std::string ReplaceInvalidRuns(std::string_view s, std::string_view replacement) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size());
  size_t n = s.size(), i = 0;
  bool in_invalid = false;
  while (i < n) {
    int w = p[i] < 0x80 ? 1 : ValidRuneWidth(p, i, n);
    if (w) {
      out.append(s.data() + i, w);
      i += w;
      in_invalid = false;
      continue;
    }
    // Only the first byte of a run writes the replacement; a valid rune, U+FFFD itself included,
    // ends the run.
    if (!in_invalid) out.append(replacement);
    in_invalid = true;
    ++i;
  }
  return out;
}

std::string_view CutAtBytes(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Only a rune starting in the last three bytes before the cut can cross it;
  // a lead byte is never inside another valid rune.
  size_t lim = n >= 3 ? n - 3 : 0;
  for (size_t i = n; i > lim;) {
    --i;
    if ((p[i] & 0xC0) == 0x80) continue;
    if (p[i] >= 0x80) {
      // The width is measured against all of s, not the prefix, to see whether the rune crosses
      // the cut. For two three-byte runes and n = 5, the lead byte is at 3 and 3 + 3 > 5, so the
      // result is the first 3 bytes.
      int w = ValidRuneWidth(p, i, s.size());
      if (w && i + w > n) return s.substr(0, i);
    }
    break;
  }
  return s.substr(0, n);
}

std::string ByteCutAsJSON(std::string_view s, size_t n) {
  return ToValidUTF8(s.substr(0, n < s.size() ? n : s.size()));
}

}  // namespace kesh
