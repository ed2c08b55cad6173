#pragma once
// Hashes the system's stamps and fingerprints use: FNV-1a 64 (offset basis
// 14695981039346656037, prime 1099511628211) and SHA-256 (OpenSSL).
// One-shot functions are safe for concurrent use; a hasher object is used by one thread at a time.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace kesh {

inline constexpr uint64_t kFnv64Offset = 14695981039346656037ULL;
inline constexpr uint64_t kFnv64Prime = 1099511628211ULL;

inline uint64_t Fnv1a64Update(uint64_t h, std::string_view data) {
  for (unsigned char c : data) {
    h ^= c;
    h *= kFnv64Prime;
  }
  return h;
}
inline uint64_t Fnv1a64(std::string_view data) { return Fnv1a64Update(kFnv64Offset, data); }

// A 64-bit hash of bytes held whole, for telling changed bytes from the
// ones before: never for an id or anything whose value must keep its
// meaning from one build to the next. Four independent chains whose
// multiplies overlap take a word a step where FNV takes a byte; each word
// still feeds one chain, so any changed word shows.
inline uint64_t WordHash(std::string_view b) {
  uint64_t h[4] = {0x9e3779b97f4a7c15ULL ^ b.size(), 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL,
                   0x27d4eb2f165667c5ULL};
  size_t i = 0;
  for (; i + 32 <= b.size(); i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, b.data() + i + 8 * k, 8);
      h[k] = (h[k] ^ w) * 0xff51afd7ed558ccdULL;
      h[k] ^= h[k] >> 29;
    }
  }
  uint64_t out = 0;
  for (int k = 0; k < 4; ++k) out = (out ^ h[k]) * 0xff51afd7ed558ccdULL ^ (out >> 29);
  for (; i < b.size(); ++i) out = (out ^ static_cast<unsigned char>(b[i])) * 0x100000001b3ULL;
  return out ^ (out >> 32);
}

// The first n (at most 16) lower-case hex digits of the FNV-1a 64 hash of s,
// written as 16 zero-padded digits. ShortHash("abc", 16) = e71fa2190541574b.
std::string ShortHash(std::string_view s, int n);
// The same cut of a hash already taken: ShortHash(s, n) = HashDigits(Fnv1a64(s), n).
std::string HashDigits(uint64_t h, int n);
// The same digits written at out (room for n, at most 16), for an id made in place.
void HashDigitsInto(uint64_t h, size_t n, char* out);

class Fnv1a64Hasher {
 public:
  Fnv1a64Hasher& Update(std::string_view data) {
    h_ = Fnv1a64Update(h_, data);
    return *this;
  }
  uint64_t Sum() const { return h_; }
  void Reset() { h_ = kFnv64Offset; }

 private:
  uint64_t h_ = kFnv64Offset;
};

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Sha256Hasher& operator=(Sha256Hasher&&) = delete;
  Sha256Hasher(const Sha256Hasher&) = delete;

  Sha256Hasher& Update(std::string_view data);
  // The digest of everything so far; the hasher starts over afterwards.
  Sha256Digest Final();
  std::string FinalHex();

 private:
  void* ctx_;  // SHA256_CTX*
};

// Lower-case hex of the bytes.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Hex (either case) back to bytes; false on an odd length or a non-hex digit.
bool HexDecode(std::string_view hex, std::string* out);

}  // namespace kesh
