#include "teamsvc/keys.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/hash.h"
#include "base/strings.h"

namespace kesh::teamsvc {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

template <size_t N>
Result<std::array<uint8_t, N>> randomBytes(const RandomSource& random, std::string_view doing) {
  std::array<uint8_t, N> b{};
  Status st = random ? random(b) : OsRandom(b);
  if (!st) return Fail(Wrap(st.error(), doing));
  return b;
}

}  // namespace

Status OsRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Code::kUnavailable, std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> MintKey(const RandomSource& random) {
  KESH_ASSIGN_OR_RETURN(auto b, randomBytes<32>(random, "teamsvc: minting a key"));
  return std::string(kKeyPrefix) + HexEncode(std::span<const uint8_t>(b));
}

std::string HashOf(std::string_view s) { return Sha256Hex(s); }

std::string BearerOf(std::string_view header) {
  const std::string_view v = TrimSpace(header);
  if (v.size() < 7 || !EqualFold(v.substr(0, 7), "bearer ")) return "";
  return std::string(TrimSpace(v.substr(7)));
}

Result<std::string> MintCode(const RandomSource& random) {
  KESH_ASSIGN_OR_RETURN(auto b, randomBytes<8>(random, "teamsvc: minting an invite code"));
  // RFC 4648 base32 bit order, Crockford's alphabet, no padding: 13
  // characters, of which the first 12 (60 bits) are the code.
  std::string enc;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : b) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      enc += kCrockford[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) enc += kCrockford[(acc << (5 - bits)) & 31];
  return enc.substr(0, 4) + "-" + enc.substr(4, 4) + "-" + enc.substr(8, 4);
}

std::string NormalizeCode(std::string_view code) {
  std::string out = ToUpper(TrimSpace(code));
  std::erase_if(out, [](char c) { return c == '-' || c == ' '; });
  return out;
}

Result<std::string> MintID(std::string_view prefix, const RandomSource& random) {
  KESH_ASSIGN_OR_RETURN(auto b, randomBytes<8>(random, "teamsvc: minting an id"));
  return std::string(prefix) + HexEncode(std::span<const uint8_t>(b));
}

}  // namespace kesh::teamsvc
