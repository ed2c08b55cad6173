#pragma once
// Unicode normalization form NFKC (Unicode 15.0.0, the version of the
// generated tables), without ICU: compatibility decomposition, canonical
// ordering, then canonical composition. Pure functions, safe for concurrent
// use.

#include <string>
#include <string_view>

namespace kesh {

// s in NFKC. Invalid UTF-8 bytes become U+FFFD first.
std::string NormalizeNFKC(std::string_view s);

}  // namespace kesh
