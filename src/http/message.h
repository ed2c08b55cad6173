#pragma once
// The parts of an HTTP message that the server and the client share: header
// lists, looked up without regard to ASCII letter case. Plain values.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first value of name (ASCII case ignored); empty when there is none.
std::string_view HeaderValue(const Headers& headers, std::string_view name);
// Replaces every value of name by one.
void SetHeader(Headers& headers, std::string_view name, std::string_view value);
// Whether h can be written as one header line: a name that is not empty
// and holds no control character, space or colon, and a value with no CR,
// LF or NUL. A header taken from elsewhere (a file, a reply) that fails
// would split the message it went into.
bool HeaderIsSafe(const Header& h);

}  // namespace kesh::http
