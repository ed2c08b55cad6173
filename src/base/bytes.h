#pragma once
// Fixed-width fields in host order, for the program's own cache files in the
// state folder (they never leave the machine), read back with bounds checks:
// a read past the end fails the reader, and every later read gives zero.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/hash.h"
#include "base/time.h"

namespace kesh {

class ByteWriter {
 public:
  template <class T>
    requires std::is_arithmetic_v<T>
  void Put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void U(uint64_t v) { Put(v); }
  void I(int64_t v) { Put(v); }
  void T(Time t) { I(t.time_since_epoch().count()); }
  // The length as a Len, then the bytes.
  template <class Len = uint64_t>
  void S(std::string_view s) {
    Put(static_cast<Len>(s.size()));
    out_.append(s);
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  // Whether every byte was read, and every read held.
  bool AtEnd() const { return ok_ && in_.empty(); }
  void Fail() { ok_ = false; }
  size_t Left() const { return in_.size(); }

  template <class T>
    requires std::is_arithmetic_v<T>
  T Get() {
    T v{};
    if (!ok_ || in_.size() < sizeof v) {
      ok_ = false;
      return T{};
    }
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
  }
  uint64_t U() { return Get<uint64_t>(); }
  int64_t I() { return Get<int64_t>(); }
  Time T() { return Time(Duration(I())); }
  // A string written by ByteWriter::S with the same Len; it views the input.
  template <class Len = uint64_t>
  std::string_view View() {
    const uint64_t n = Get<Len>();
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string_view s = in_.substr(0, n);
    in_.remove_prefix(n);
    return s;
  }
  std::string S() { return std::string(View()); }
  // A count of records each at least `least` bytes long; a count the bytes
  // left cannot hold fails the reader.
  uint64_t Count(size_t least) {
    const uint64_t n = U();
    if (ok_ && n > in_.size() / least) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// A cache file's frame: an 8-byte magic, the body's length and a hash of it,
// then the body. The hash detects a damaged or cut file, not a forged one
// (the state folder is the owner's). Copies are megabytes read at every
// start, so the hash is the word hash, whose chains overlap.
inline constexpr size_t kSealHead = 8 + 8 + 8;

// The frame written over the first kSealHead bytes of out, which the
// caller left free before the body, so a body of megabytes is not copied.
inline std::string SealInPlace(std::string_view magic, std::string out) {
  if (out.size() < kSealHead) out.resize(kSealHead);
  const std::string_view body = std::string_view(out).substr(kSealHead);
  const uint64_t n = body.size(), h = WordHash(body);
  char head[kSealHead] = {};
  std::memcpy(head, magic.data(), magic.size() < 8 ? magic.size() : 8);
  std::memcpy(head + 8, &n, 8);
  std::memcpy(head + 16, &h, 8);
  std::memcpy(out.data(), head, kSealHead);
  return out;
}

inline std::string Seal(std::string_view magic, std::string_view body) {
  std::string out;
  out.reserve(kSealHead + body.size());
  out.resize(kSealHead);
  out.append(body);
  return SealInPlace(magic, std::move(out));
}

// Unseal in two steps, for a body read while its hash is checked: the body
// when the frame's magic and length hold, and then whether its hash does.
// Nothing read from the body counts until SealHolds says so.
inline std::optional<std::string_view> FramedBody(std::string_view magic, std::string_view bytes) {
  if (magic.size() != 8 || bytes.size() < kSealHead || bytes.substr(0, 8) != magic) return std::nullopt;
  uint64_t n = 0;
  std::memcpy(&n, bytes.data() + 8, 8);
  const std::string_view body = bytes.substr(kSealHead);
  if (n != body.size()) return std::nullopt;
  return body;
}
// bytes: a frame FramedBody took.
inline bool SealHolds(std::string_view bytes) {
  uint64_t h = 0;
  std::memcpy(&h, bytes.data() + 16, 8);
  return h == WordHash(bytes.substr(kSealHead));
}

// The body of bytes sealed with magic; none when the frame is another's,
// cut or damaged.
inline std::optional<std::string_view> Unseal(std::string_view magic, std::string_view bytes) {
  const std::optional<std::string_view> body = FramedBody(magic, bytes);
  if (!body || !SealHolds(bytes)) return std::nullopt;
  return body;
}

}  // namespace kesh
