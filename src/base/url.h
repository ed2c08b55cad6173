#pragma once
// The one splitter of absolute URLs ("scheme://authority/path") the program
// uses, cutting as Go's url.Parse does: fragment, then query, then scheme
// and authority. Pure functions, safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>

namespace kesh {

struct ParsedURL {
  std::string scheme;     // lower-cased
  std::string authority;  // as written, user-info included
  std::string host;       // the authority without any "user-info@", port kept
  bool has_user = false;  // the authority carried a user-info part (even an empty one)
  std::string path;       // percent-decoded; empty when the URL has none
};

// The parts of s, or nothing when s holds a control character, has no
// scheme followed by "//", carries a port that is not all digits, or has a
// malformed percent escape in its path. Query and fragment are cut off.
std::optional<ParsedURL> ParseURL(std::string_view s);

}  // namespace kesh
