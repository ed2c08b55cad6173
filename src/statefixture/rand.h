#pragma once
// The fixture's random source: SplitMix64 with draws of its own (integers in
// a range by rejection, floats from 53 bits, Fisher–Yates), so a fixture's
// bytes follow from its seed and clock on every toolchain, never from a
// library's distribution. One Rand is used from one thread.

#include <cstdint>
#include <span>
#include <utility>

namespace kesh::statefixture {

class Rand {
 public:
  explicit Rand(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n); 0 for n == 0. The draws below the largest multiple
  // of n that fits are kept, so no value is favoured.
  uint64_t Below(uint64_t n) {
    if (n == 0) return 0;
    const uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    for (;;) {
      const uint64_t x = Next();
      if (x >= threshold) return x % n;
    }
  }

  // Uniform in [lo, hi], both ends included; lo when hi <= lo.
  int64_t Range(int64_t lo, int64_t hi) {
    if (hi <= lo) return lo;
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1));
  }

  // Uniform in [0, 1), from the top 53 bits of one draw.
  double Float() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  // A non-negative 63-bit integer.
  int64_t Int63() { return static_cast<int64_t>(Next() >> 1); }

  // Bytes from successive draws, eight to a draw (low byte first); the
  // rest of the last draw is dropped.
  void Fill(std::span<uint8_t> out) {
    size_t i = 0;
    while (i < out.size()) {
      uint64_t x = Next();
      for (int k = 0; k < 8 && i < out.size(); ++k, ++i) {
        out[i] = static_cast<uint8_t>(x);
        x >>= 8;
      }
    }
  }

  // Fisher–Yates over the span, from the last element down.
  template <class T>
  void Shuffle(std::span<T> v) {
    for (size_t i = v.size(); i > 1; --i) {
      const size_t j = static_cast<size_t>(Below(i));
      std::swap(v[i - 1], v[j]);
    }
  }

 private:
  uint64_t state_;
};

}  // namespace kesh::statefixture
