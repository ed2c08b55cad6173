#pragma once
// Message ids: random version-4 UUIDs in their usual 8-4-4-4-12 text.
// Safe for concurrent use.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kesh::messaging {

// The id a message falls back to when the random source fails.
inline constexpr std::string_view kFallbackMessageID = "00000000-0000-4000-8000-000000000000";

// 16 bytes from the system's cryptographic random source, as FormatUUID.
std::string NewMessageID();
// The same with another source of bytes (false: it failed).
std::string NewMessageIDFrom(const std::function<bool(std::span<uint8_t>)>& random);

// Sets the version (4) and variant (10) bits and writes the bytes as lower-
// case hexadecimal groups of 8, 4, 4, 4 and 12 digits.
std::string FormatUUID(std::array<uint8_t, 16> b);

}  // namespace kesh::messaging
