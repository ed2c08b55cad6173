#pragma once
// Three Unicode classes beside the ones strings.h gives (Unicode
// 15 tables, as there): upper-case letters, punctuation and symbols. Kept
// apart from strings.h, which nearly every file includes. Pure functions,
// safe for concurrent use.

namespace kesh {

// Upper-case letters (category Lu), punctuation (category P) and symbols
// (category S).
bool IsUpper(char32_t r);
bool IsPunct(char32_t r);
bool IsSymbol(char32_t r);

}  // namespace kesh
