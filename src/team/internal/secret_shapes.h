#pragma once
// The shapes of secret no text may carry off this machine: one table, each
// row a provider's documented token format (prefix, alphabet, length, and
// its checksum where the format has one) or a generic form (a credential in
// a header, a URL's password, an assignment to a name that says secret),
// with the check a match must also pass. Format characters (category Cf:
// zero-width spaces and joiners, U+2060, U+FEFF, the soft hyphen, …) are
// dropped before the shapes are looked for, so an invisible character
// inside a token does not hide it.
//
// Pure functions over a table compiled once; safe for concurrent use.

#include <span>
#include <string>
#include <string_view>

namespace kesh::team::internal {

struct secretShape {
  std::string_view name;     // what the shape is, for tests and reading ("github token")
  std::string_view pattern;  // RE2
  // Whether one match is a secret: whole is the text searched, groups the
  // match (group 0) and its capture groups. Null: every match is.
  bool (*holds)(std::string_view whole, std::span<const std::string_view> groups) = nullptr;
};

// Every row, in the order they are tried.
std::span<const secretShape> SecretShapes();

// The name of the first shape found in v once its format characters are
// dropped; empty when none is.
std::string_view SecretShapeIn(std::string_view v);

// v without its format characters; v itself (copied) when it has none.
std::string WithoutFormatChars(std::string_view v);

}  // namespace kesh::team::internal
