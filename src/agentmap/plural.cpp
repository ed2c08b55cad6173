/*
 * Formats counted nouns, adding a bare s whenever n is not 1, negatives included.
 */
#include "agentmap/plural.h"

namespace kesh::agentmap {

std::string Plural(int64_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  if (n != 1) out += 's';
  return out;
}

}  // namespace kesh::agentmap
