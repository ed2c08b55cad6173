#pragma once
// The one splitter of absolute URLs ("scheme://authority/path") the program
// uses, cutting in this order: fragment, then query, then scheme
// and authority. Pure functions, safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// s made safe as one path segment ("/" is escaped too,
// a blank is "%20"); hex digits upper-case.
std::string PathEscape(std::string_view s);
// s made safe inside a query value (a blank is "+").
std::string QueryEscape(std::string_view s);
// s with its %XX escapes resolved ("+" is a blank only in a query):
// nothing when a "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

// Query parameters in the order given, one value a pair.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "k=v" pairs QueryEscape'd, sorted by key (stable
// for one key), joined by "&" — also the body of a form post.
std::string EncodeForm(const QueryParams& params);
// The pairs of "k=v&k2=v2" (a pair without "=" has an
// empty value); nothing when a key or value does not unescape or holds ";".
std::optional<QueryParams> ParseQuery(std::string_view query);

}  // namespace kesh
