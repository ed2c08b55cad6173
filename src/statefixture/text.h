#pragma once
// Synthetic text: words from one fixed list of 120, texts of a length range,
// word caps, UUIDs, hexadecimal strings and agent names. Every helper that
// draws takes the generator; nothing else is shared, and the word list is
// made once and only read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "statefixture/rand.h"

namespace kesh::statefixture {

// The 120 words, in their fixed order.
std::span<const std::string_view> Words();

// Words joined by single spaces, about lo to hi characters: the target is
// drawn in [lo, hi]; a word that would take the text past hi − 1 stops it
// (the first word is always taken). With sentence set, a non-empty text
// starts upper case and ends with ".". lo <= 0 gives "".
std::string Text(Rand& r, int64_t lo, int64_t hi, bool sentence);

// s cut to its first n words (re-ending with "." when s ended so).
std::string CapWords(std::string_view s, size_t n);

// A version-4 UUID from 16 drawn bytes.
std::string UUID(Rand& r);

// n lower-case hexadecimal digits from ⌊(n + 1) / 2⌋ drawn bytes.
std::string Hex(Rand& r, size_t n);

// n agent names made of two syllables; no randomness (they repeat after 160).
std::vector<std::string> AgentNames(size_t n);

}  // namespace kesh::statefixture
