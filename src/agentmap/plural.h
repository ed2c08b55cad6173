#pragma once
// Counted nouns for the agent map's sentences: "1 map", "0 maps", "8 maps".
// A pure function; safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

namespace kesh::agentmap {

// "1 " + noun for a count of 1; otherwise the count, a space, the noun and
// "s" (0 included).
std::string Plural(int64_t n, std::string_view noun);

}  // namespace kesh::agentmap
