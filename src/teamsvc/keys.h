#pragma once
// The team service's secrets and ids: machine keys and invitation codes
// (handed out once, stored only as SHA-256 digests), the reading of a
// presented key and code, and the prefixed random ids of people, machines,
// teams, sign-in flows and events. Pure functions over a random source;
// safe for concurrent use when the source is.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::teamsvc {

// Fills the bytes with cryptographic randomness.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
// The operating system's source (getrandom).
Status OsRandom(std::span<uint8_t> out);

// Every machine key begins with this.
inline constexpr std::string_view kKeyPrefix = "ksh_";

// A new key: the prefix and 64 lower-case hex digits of 32 random bytes.
// Errors: "teamsvc: minting a key: %w".
[[nodiscard]] Result<std::string> MintKey(const RandomSource& random);
// 64 lower-case hex digits of the SHA-256 of s.
std::string HashOf(std::string_view s);
// The key an Authorization header carries: the rest after "Bearer " (any
// letter case, one space), trimmed; empty when it carries none.
std::string BearerOf(std::string_view header);
// A new invitation code: three groups of four Crockford base32 characters
// joined by "-". Errors: "teamsvc: minting an invite code: %w".
[[nodiscard]] Result<std::string> MintCode(const RandomSource& random);
// A code as compared: trimmed, upper-cased, every "-" and space removed.
std::string NormalizeCode(std::string_view code);
// prefix and 16 lower-case hex digits of 8 random bytes. Errors:
// "teamsvc: minting an id: %w".
[[nodiscard]] Result<std::string> MintID(std::string_view prefix, const RandomSource& random);

// A text sealed for the holder of one machine key: AES-256-GCM under a key
// derived from the machine key in a way its stored hash does not give, so
// the database alone cannot open it. Hex of nonce, ciphertext and tag.
// Errors: "teamsvc: sealing a reply: %w".
[[nodiscard]] Result<std::string> SealFor(std::string_view machine_key, std::string_view plain,
                                          const RandomSource& random);
// The text sealed for machine_key; an error for another key's seal or one
// that was changed.
[[nodiscard]] Result<std::string> OpenFor(std::string_view machine_key, std::string_view sealed);

}  // namespace kesh::teamsvc
