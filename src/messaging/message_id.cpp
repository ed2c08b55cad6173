/*
 * Makes message ids from random bytes, with the fixed fallback id when the source is missing or
 * fails.
 */
#include "messaging/message_id.h"

#include <sys/random.h>

#include <cerrno>

namespace kesh::messaging {

std::string FormatUUID(std::array<uint8_t, 16> b) {
  // The top four bits become 4, so 0xff turns into 0x4f; in the byte below the top two become 10,
  // so 0x00 turns into 0x80.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string NewMessageIDFrom(const std::function<bool(std::span<uint8_t>)>& random) {
  std::array<uint8_t, 16> b{};
  if (!random || !random(b)) return std::string(kFallbackMessageID);
  return FormatUUID(b);
}

std::string NewMessageID() {
  return NewMessageIDFrom([](std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
      // continues from got.
      ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  });
}

}  // namespace kesh::messaging
