#pragma once
// The words of a repository's mirror level, in order: a level is its index,
// and a higher level includes what the lower ones do.

#include <array>
#include <string_view>
#include <utility>

namespace kesh::mirror {

inline constexpr std::array<std::string_view, 4> kLevels = {"off", "out", "back", "pickup"};

// The index of the trimmed, lower-cased word; 0 and false for any other text.
std::pair<int, bool> ParseLevel(std::string_view text);

}  // namespace kesh::mirror
