#pragma once
// The sentences the mirror shows for a refused gate or a switch it cannot
// follow, one per reason word.

#include <string>
#include <string_view>

namespace kesh::mirror {

// The reason's sentence; empty for a word that has none.
std::string Sentence(std::string_view reason);

}  // namespace kesh::mirror
