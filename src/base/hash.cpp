#include "base/hash.h"

// The SHA-256 functions alone: EVP's digest look-up would link in every
// provider and algorithm table of the library, tens of thousands of
// relocations the loader patches at every start of every verb, `kesh hook`
// included. Same implementation (and CPU acceleration) underneath.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace kesh {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void Sha256Start(SHA256_CTX* ctx) {
  if (SHA256_Init(ctx) != 1) std::abort();
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  SHA256_CTX ctx;
  Sha256Start(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256Digest d = Sha256(data);
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

Sha256Hasher::Sha256Hasher() : ctx_(new SHA256_CTX) { Sha256Start(static_cast<SHA256_CTX*>(ctx_)); }

Sha256Hasher::~Sha256Hasher() { delete static_cast<SHA256_CTX*>(ctx_); }

Sha256Hasher& Sha256Hasher::Update(std::string_view data) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest out;
  auto* ctx = static_cast<SHA256_CTX*>(ctx_);
  SHA256_Final(out.data(), ctx);
  Sha256Start(ctx);
  return out;
}

std::string Sha256Hasher::FinalHex() {
  Sha256Digest d = Final();
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string res(hex.size() / 2, '\0');
  for (size_t i = 0; i < res.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    res[i] = static_cast<char>(hi << 4 | lo);
  }
  *out = std::move(res);
  return true;
}

std::string ShortHash(std::string_view s, int n) { return HashDigits(Fnv1a64(s), n); }

void HashDigitsInto(uint64_t h, size_t n, char* out) {
  if (n > 16) n = 16;
  // The first n of the 16 digits: the hash's top n nibbles.
  h >>= 4 * (16 - n);
  for (size_t i = n; i > 0; h >>= 4) out[--i] = "0123456789abcdef"[h & 0xf];
}

std::string HashDigits(uint64_t h, int n) {
  if (n < 0) n = 0;
  if (n > 16) n = 16;
  std::string out(static_cast<size_t>(n), '\0');
  HashDigitsInto(h, out.size(), out.data());
  return out;
}

}  // namespace kesh
