#pragma once
// Unicode tables behind IsPrint, the case mappings and SimpleFold; generated
// by gen_unicode_tables.py. Sorted, non-overlapping; searched by bisection.

#include <cstddef>
#include <cstdint>

namespace kesh::internal {

struct Range16 {
  uint16_t lo, hi;
};
struct Range32 {
  uint32_t lo, hi;
};
// Runes lo..hi map to rune + d_upper / rune + d_lower. kUpperLower marks an
// alternating run: even offsets from lo are upper case, odd ones lower case.
inline constexpr int32_t kUpperLower = 0x110000;
struct CaseRange {
  uint32_t lo, hi;
  int32_t d_upper, d_lower;
};
struct FoldPair {
  uint32_t from, to;
};

extern const Range16 kPrint16[];
extern const size_t kPrint16Len;
extern const Range32 kPrint32[];
extern const size_t kPrint32Len;
extern const CaseRange kCaseRanges[];
extern const size_t kCaseRangesLen;
extern const FoldPair kCaseOrbit[];
extern const size_t kCaseOrbitLen;

}  // namespace kesh::internal
