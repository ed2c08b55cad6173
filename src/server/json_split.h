#pragma once
// Splits JSON that this program rendered into its top-level parts without
// building a tree: the members of an object in text order, the elements of
// an array, a string's text. The publisher uses it on topic JSON and change
// keys of up to megabytes, where a full parse would cost more than the rest
// of a publication. Malformed input gives an error, never a read out of
// bounds. Internal to the server; pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::server::internal {

struct Member {
  std::string_view key;    // the key as written, quotes included
  std::string_view value;  // the value as written
};

// Errors: "not an object" when s does not begin with "{" (after white
// space), "not an object key" when a member name is not a string, or a
// syntax error.
[[nodiscard]] Result<std::vector<Member>> ObjectMembers(std::string_view s);
// Errors: "not an array", or a syntax error.
[[nodiscard]] Result<std::vector<std::string_view>> ArrayElements(std::string_view s);
// The text of a JSON string token; an error when it is not a string.
[[nodiscard]] Result<std::string> StringText(std::string_view token);

}  // namespace kesh::server::internal
