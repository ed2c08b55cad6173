#pragma once
// Unpadded base64url (RFC 4648 §5 without "="), the encoding of JSON web
// tokens. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace kesh {

std::string Base64URLEncode(std::string_view bytes);
// None for a character outside the alphabet, padding included, or a length
// no encoding has.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace kesh
