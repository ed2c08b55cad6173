#pragma once
// A text key held in 24 bytes: up to 23 characters in place (every session
// id, and most agent ids), a longer one on the heap. A std::string key paid
// a heap block besides its own 32 bytes for any text past 15 characters. A
// hash table over it (InlineKeyHash, InlineKeyEq) is looked up by
// std::string or std::string_view without making a key. The JSON records
// write and read it as a string, byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_record.h"

namespace kesh {

class InlineKey {
 public:
  static constexpr size_t kInline = 23;

  InlineKey() { b_[kInline] = 0; }
  InlineKey(std::string_view s) { Set(s); }               // NOLINT: a key reads as its text
  InlineKey(const std::string& s) { Set(s); }             // NOLINT
  InlineKey(const char* s) { Set(std::string_view(s)); }  // NOLINT
  InlineKey(const InlineKey& o) { Set(o.view()); }
  InlineKey(InlineKey&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof(b_));
    o.b_[kInline] = 0;
  }
  InlineKey& operator=(const InlineKey& o) {
    if (this != &o) *this = InlineKey(o);
    return *this;
  }
  InlineKey& operator=(InlineKey&& o) noexcept {
    if (this != &o) {
      Free();
      std::memcpy(b_, o.b_, sizeof(b_));
      o.b_[kInline] = 0;
    }
    return *this;
  }
  ~InlineKey() { Free(); }

  std::string_view view() const {
    if (Out()) {
      const char* p = Held();
      size_t n;
      std::memcpy(&n, p, sizeof(n));
      return std::string_view(p + sizeof(n), n);
    }
    return std::string_view(b_, static_cast<uint8_t>(b_[kInline]));
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  // The text in buf, for a lookup or a call that takes a std::string: a
  // buffer kept across a loop makes no heap block per key, where str()
  // makes one for every key past 15 characters (every session id).
  const std::string& Into(std::string& buf) const {
    buf.assign(view());
    return buf;
  }
  bool empty() const { return view().empty(); }
  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  size_t size() const { return view().size(); }
  void clear() { Free(); }

  friend bool operator==(const InlineKey& a, const InlineKey& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const InlineKey& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const InlineKey& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const InlineKey& a, const InlineKey& b) { return a.view() <=> b.view(); }
  friend auto operator<=>(const InlineKey& a, std::string_view b) { return a.view() <=> b; }
  friend auto operator<=>(const InlineKey& a, const std::string& b) { return a.view() <=> std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& o, const InlineKey& k) { return o << k.view(); }
  friend std::string operator+(const char* a, const InlineKey& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(std::string a, const InlineKey& b) {
    a.append(b.view());
    return a;
  }
  friend std::string operator+(const InlineKey& a, std::string_view b) { return a.str().append(b); }

 private:
  // The last byte is the length in place, or kOut when the first bytes
  // hold a pointer to one heap block: the length, then the text,
  // so that a long key costs one block, where a std::string's text and a
  // heap std::string object for it cost two.
  static constexpr char kOut = static_cast<char>(0xff);

  bool Out() const { return b_[kInline] == kOut; }
  char* Held() const {
    char* p;
    std::memcpy(&p, b_, sizeof(p));
    return p;
  }
  void Set(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(b_, s.data(), s.size());
      b_[kInline] = static_cast<char>(s.size());
    } else {
      const size_t n = s.size();
      char* p = new char[sizeof(n) + s.size()];
      std::memcpy(p, &n, sizeof(n));
      std::memcpy(p + sizeof(n), s.data(), s.size());
      std::memcpy(b_, &p, sizeof(p));
      b_[kInline] = kOut;
    }
  }
  void Free() {
    if (Out()) delete[] Held();
    b_[kInline] = 0;
  }

  // Zeroed first: a move copies all 24 bytes, so none is left unset.
  char b_[kInline + 1] = {};
};
static_assert(sizeof(InlineKey) == 24);

// The same hash as the text's own, so a table orders its keys as a table
// of std::string under std::hash did.
struct InlineKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  size_t operator()(const InlineKey& k) const noexcept { return (*this)(k.view()); }
};

struct InlineKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a) == std::string_view(b);
  }
};

}  // namespace kesh

namespace kesh::json {
// Written and read as a std::string member is: "" when empty, null leaves
// what was held, its bytes charged to the reader's budget.
template <>
struct Codec<InlineKey> {
  static constexpr std::string_view kTypeName = "string";
  static void Encode(Writer& w, const InlineKey& v) { w.String(v.view()); }
  static Status Decode(DecodeState& st, const Value& v, InlineKey& out) {
    if (v.IsNull()) return Ok();
    std::optional<std::string_view> s = v.String();
    if (!s) return Fail(st.TypeError(v, "string"));
    KESH_TRY(st.ChargeBytes(s->size()));
    out = InlineKey(*s);
    return Ok();
  }
  static bool IsEmpty(const InlineKey& v) { return v.empty(); }
  static bool IsZero(const InlineKey& v) { return v.empty(); }
  // One JSON string: read from its text alone.
  static constexpr bool kReadsText = true;
};
}  // namespace kesh::json
