/*
 * Compares repository ids by their trimmed, lower-cased keys; testing one key for emptiness is
 * enough, since equality covers the other.
 */
#include "work/repository.h"

#include "base/strings.h"

namespace kesh::work {

std::string RepositoryKey(std::string_view id) { return ToLower(TrimSpace(id)); }

bool SameRepository(std::string_view a, std::string_view b) {
  std::string ka = RepositoryKey(a);
  return !ka.empty() && ka == RepositoryKey(b);
}

}  // namespace kesh::work
