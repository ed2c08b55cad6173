/*
 * Turns random bytes into keys, invitation codes and ids, reads a presented key or code, and seals
 * a text so that the same machine key opens it again. Everything random passes through
 * randomBytes, which draws from the caller's source or, when that is empty, from OsRandom. SealFor
 * and OpenFor depend on one layout, nonce then ciphertext then tag, all in hex, so a change to it
 * must be made in both. No state is kept between calls.
 */
#include "teamsvc/keys.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/hash.h"
#include "base/strings.h"

namespace kesh::teamsvc {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// An empty source, such as the nullptr the tests pass, falls back to OsRandom. A failure comes
// back wrapped in `doing`, which names the step that needed the bytes, and no partly filled array
// gets out.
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
  // getrandom may write fewer bytes than asked, so each round goes on from got. An interrupted
  // call wrote nothing and is simply repeated. An empty span returns Ok without a call.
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
  // The first trim cuts "Bearer   " down to six characters, so it fails the length test. The
  // seventh character must be a space, so a tab there gives an empty key; further spaces fall to
  // the second trim.
  if (v.size() < 7 || !EqualFold(v.substr(0, 7), "bearer ")) return "";
  return std::string(TrimSpace(v.substr(7)));
}

Result<std::string> MintCode(const RandomSource& random) {
  KESH_ASSIGN_OR_RETURN(auto b, randomBytes<8>(random, "teamsvc: minting an invite code"));
  // RFC 4648 base32 bit order, Crockford's alphabet, no padding: 13
  // characters, of which the first 12 (60 bits) are the code.
  std::string enc;
  // acc is never cleared: bits counts the low bits not yet written, at most 4 between bytes, and
  // the mask of 31 hides older ones. From 0x00 0x44, the first byte yields 0 and leaves 3 bits;
  // the second makes 11, yields 1 and 2, and leaves 1.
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
  // The 64 bits make twelve groups and leave 4, which one zero bit fills up to a thirteenth
  // character. The grouping below takes only twelve.
  if (bits > 0) enc += kCrockford[(acc << (5 - bits)) & 31];
  return enc.substr(0, 4) + "-" + enc.substr(4, 4) + "-" + enc.substr(8, 4);
}

std::string NormalizeCode(std::string_view code) {
  std::string out = ToUpper(TrimSpace(code));
  // Both sides of a comparison need this form. A tab inside the code stays, and the letter O is
  // not turned into a zero.
  std::erase_if(out, [](char c) { return c == '-' || c == ' '; });
  return out;
}

Result<std::string> MintID(std::string_view prefix, const RandomSource& random) {
  KESH_ASSIGN_OR_RETURN(auto b, randomBytes<8>(random, "teamsvc: minting an id"));
  return std::string(prefix) + HexEncode(std::span<const uint8_t>(b));
}

namespace {

constexpr size_t kNonceBytes = 12, kTagBytes = 16;

// The sealing key: a hash of the machine key under a label of its own,
// never the stored hash (which is the machine key's plain SHA-256).
Sha256Digest sealKey(std::string_view machine_key) {
  // The label is part of the key: change one byte of it and replies sealed before no longer open.
  return Sha256(std::string("kesh team service: replay seal\n") + std::string(machine_key));
}

// Frees the context on every return path. A failed allocation leaves p null, which both users test
// first and EVP_CIPHER_CTX_free accepts.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

Result<std::string> SealFor(std::string_view machine_key, std::string_view plain, const RandomSource& random) {
  // GCM must not meet one nonce twice under the same key, and a machine key always gives the same
  // sealing key, so each call draws a new nonce. Twelve bytes is GCM's default length, so none is
  // set.
  KESH_ASSIGN_OR_RETURN(auto nonce, (randomBytes<kNonceBytes>(random, "teamsvc: sealing a reply")));
  const Sha256Digest key = sealKey(machine_key);
  CipherCtx c;
  // GCM ciphertext is as long as its text, so the size is known beforehand: 5 bytes of text take
  // 12 + 5 + 16 = 33 bytes, or 66 hex digits.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceBytes);
  int n = 0, tail = 0;
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kNonceBytes);
  const bool ok = c.p != nullptr && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(c.p, body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.p, body + n, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) == 1;
  if (!ok) return Fail(Code::kInternal, "teamsvc: sealing a reply: the cipher failed");
  return HexEncode(std::string_view(out));
}

Result<std::string> OpenFor(std::string_view machine_key, std::string_view sealed) {
  std::string raw;
  // 28 bytes is the seal of an empty text. Anything shorter would make the unsigned subtraction
  // for len wrap around.
  if (!HexDecode(sealed, &raw) || raw.size() < kNonceBytes + kTagBytes)
    return Fail(Code::kInvalidArgument, "teamsvc: a sealed reply that does not read");
  const Sha256Digest key = sealKey(machine_key);
  const size_t len = raw.size() - kNonceBytes - kTagBytes;
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  std::string plain(len, '\0');
  CipherCtx c;
  int n = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // Update writes text before anything has been verified; Final does the check against the tag, so
  // the tag must be set before it and plain must not be returned until ok is known.
  const bool ok = c.p != nullptr && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
                  EVP_DecryptUpdate(c.p, out, &n, bytes + kNonceBytes, static_cast<int>(len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, bytes + kNonceBytes + len) == 1 &&
                  EVP_DecryptFinal_ex(c.p, out + n, &tail) == 1;
  if (!ok) return Fail(Code::kPermissionDenied, "teamsvc: a sealed reply made for another key");
  return plain;
}

}  // namespace kesh::teamsvc
