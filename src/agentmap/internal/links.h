#pragma once
// Link resolution shared by the roster and the corrections file. Safe for
// concurrent use.

#include <optional>
#include <string>
#include <string_view>

namespace kesh::agentmap::internal {

// The path with every symbolic link resolved (realpath); none when any
// element is missing or cannot be looked at.
std::optional<std::string> ResolveLinks(const std::string& path);
// Whether p lies at or under root: its path relative to root is neither
// ".." nor begins with "../".
bool Inside(std::string_view root, std::string_view p);

}  // namespace kesh::agentmap::internal
