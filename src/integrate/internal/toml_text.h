#pragma once
// toml++ behind one call that turns its exceptions into errors. For this
// component's sources only: other components must not pull toml++ in.

#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"

namespace kesh::integrate::internal {

// Errors (kInvalidArgument): the parser's description and position.
[[nodiscard]] Result<toml::table> ParseToml(std::string_view text);

}  // namespace kesh::integrate::internal
