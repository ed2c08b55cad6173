#include "mirror/level.h"

#include <string>

#include "base/strings.h"

namespace kesh::mirror {

std::pair<int, bool> ParseLevel(std::string_view text) {
  const std::string word = ToLower(TrimSpace(text));
  for (size_t i = 0; i < kLevels.size(); ++i) {
    if (word == kLevels[i]) return {static_cast<int>(i), true};
  }
  return {0, false};
}

}  // namespace kesh::mirror
