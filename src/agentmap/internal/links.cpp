/*
 * Resolves links with realpath and decides containment from the relative path alone.
 */
#include "agentmap/internal/links.h"

#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/strings.h"

namespace kesh::agentmap::internal {

std::optional<std::string> ResolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (r == nullptr) return std::nullopt;
  return std::string(r.get());
}

bool Inside(std::string_view root, std::string_view p) {
  Result<std::string> rel = path::Rel(root, p);
  // The slash matters: "../x" is outside, while a child folder named "..x" is inside.
  return rel && *rel != ".." && !HasPrefix(*rel, "../");
}

}  // namespace kesh::agentmap::internal
