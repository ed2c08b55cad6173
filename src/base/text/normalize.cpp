#include "base/text/normalize.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/internal/unicode_tables.h"
#include "base/utf8.h"

namespace kesh {
namespace {

constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

uint8_t CombiningClass(char32_t c) {
  if (c < 0x300) return 0;
  const internal::CombiningRange* end = internal::kCombiningClass + internal::kCombiningClassLen;
  const internal::CombiningRange* it = std::upper_bound(
      internal::kCombiningClass, end, c,
      [](char32_t v, const internal::CombiningRange& r) { return v < r.lo; });
  if (it == internal::kCombiningClass) return 0;
  --it;
  return c <= it->hi ? it->ccc : 0;
}

void Decompose(char32_t c, std::vector<char32_t>& out) {
  if (c >= kSBase && c < kSBase + kSCount) {
    char32_t i = c - kSBase;
    out.push_back(kLBase + i / kNCount);
    out.push_back(kVBase + (i % kNCount) / kTCount);
    if (i % kTCount) out.push_back(kTBase + i % kTCount);
    return;
  }
  if (c >= 0xA0) {
    const internal::Decomposition* end = internal::kDecomp + internal::kDecompLen;
    const internal::Decomposition* it =
        std::lower_bound(internal::kDecomp, end, c,
                         [](const internal::Decomposition& d, char32_t v) { return d.cp < v; });
    if (it != end && it->cp == c) {
      out.insert(out.end(), internal::kDecompPool + it->at, internal::kDecompPool + it->at + it->len);
      return;
    }
  }
  out.push_back(c);
}

// The primary composite of a and b, or 0.
char32_t Compose(char32_t a, char32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount)
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
      b < kTBase + kTCount)
    return a + (b - kTBase);
  const internal::Composition* end = internal::kCompose + internal::kComposeLen;
  const internal::Composition* it = std::lower_bound(
      internal::kCompose, end, std::pair<char32_t, char32_t>(a, b),
      [](const internal::Composition& c, const std::pair<char32_t, char32_t>& v) {
        return c.first != v.first ? c.first < v.first : c.second < v.second;
      });
  return it != end && it->first == a && it->second == b ? it->composed : 0;
}

}  // namespace

std::string NormalizeNFKC(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
    return std::string(s);
  std::vector<char32_t> d;
  d.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    DecodedRune r = DecodeRune(s.substr(at));
    at += r.size;
    Decompose(r.rune, d);
  }
  // Canonical ordering: a stable sort of each run of non-starters by class.
  std::vector<uint8_t> cc(d.size());
  for (size_t i = 0; i < d.size(); ++i) cc[i] = CombiningClass(d[i]);
  for (size_t i = 0; i < d.size();) {
    if (cc[i] == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < d.size() && cc[j] != 0) ++j;
    if (j - i > 1) {
      std::vector<std::pair<uint8_t, char32_t>> run;
      for (size_t k = i; k < j; ++k) run.emplace_back(cc[k], d[k]);
      std::stable_sort(run.begin(), run.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (size_t k = i; k < j; ++k) std::tie(cc[k], d[k]) = run[k - i];
    }
    i = j;
  }
  // Canonical composition: a mark joins the last starter unless something
  // between them has class 0 or a class at least its own.
  std::vector<char32_t> out;
  out.reserve(d.size());
  ptrdiff_t starter = -1;
  int prev = -1;  // the class of the last kept character after the starter
  for (size_t i = 0; i < d.size(); ++i) {
    char32_t c = d[i];
    int k = cc[i];
    if (starter >= 0 && !(prev != -1 && (prev == 0 || prev >= k))) {
      if (char32_t composed = Compose(out[starter], c)) {
        out[starter] = composed;
        continue;
      }
    }
    if (k == 0) {
      starter = static_cast<ptrdiff_t>(out.size());
      prev = -1;
    } else {
      prev = k;
    }
    out.push_back(c);
  }
  std::string text;
  text.reserve(s.size());
  for (char32_t c : out) AppendRune(text, c);
  return text;
}

}  // namespace kesh
