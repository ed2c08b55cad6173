#pragma once
// An immutable text held once and shared by every copy: for a member that
// many rows set to one of a few sentences, so that each row pays a pointer
// and not its own copy. Reads as a const std::string; the JSON records write
// and read it as a string (written "" when empty, as std::string is).
//
// Builders keep their fixed sentences as function-local constants and copy
// them in; a text made from parts is held once for the copies of its row.
// Copies may be read from any threads; the text itself is never changed.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"

namespace kesh {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string s)  // NOLINT: set as a string would be
      : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  SharedText(std::string_view s) : SharedText(std::string(s)) {}  // NOLINT
  SharedText(const char* s) : SharedText(std::string(s)) {}       // NOLINT

  const std::string& str() const { return p_ ? *p_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as a string
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return p_ == nullptr; }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  void clear() { p_.reset(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.p_ == b.p_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& o, const SharedText& t) { return o << t.str(); }
  friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(std::string a, const SharedText& b) { return std::move(a) + b.str(); }
  friend std::string operator+(const SharedText& a, std::string_view b) {
    return a.str() + std::string(b);
  }

 protected:
  explicit SharedText(std::shared_ptr<const std::string> p) : p_(std::move(p)) {}

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> p_;
};

// A word of a small fixed vocabulary ("hook", "claude_code", "working"):
// every row that sets the same word holds the one text, so a row pays a
// pointer where a string paid 32 bytes. Reads, compares and writes as
// SharedText does. Only the first kWords distinct short words are held
// for good; any other text is held as SharedText holds it, so a hostile
// input cannot grow the vocabulary without bound.
class SharedWord : public SharedText {
 public:
  static constexpr size_t kWords = 256;
  static constexpr size_t kLongest = 40;

  SharedWord() = default;
  SharedWord(std::string_view s) : SharedText(Intern(s)) {}         // NOLINT: set as a string
  SharedWord(const std::string& s) : SharedWord(std::string_view(s)) {}  // NOLINT
  SharedWord(const char* s) : SharedWord(std::string_view(s)) {}    // NOLINT
  SharedWord(const SharedText& s) : SharedText(s) {}                // NOLINT

 private:
  static std::shared_ptr<const std::string> Intern(std::string_view s) {
    if (s.empty()) return nullptr;
    if (s.size() > kLongest) return std::make_shared<const std::string>(s);
    static std::mutex mu;
    static std::vector<std::shared_ptr<const std::string>> words;
    std::lock_guard lock(mu);
    for (const auto& w : words)
      if (*w == s) return w;
    auto w = std::make_shared<const std::string>(s);
    if (words.size() < kWords) words.push_back(w);
    return w;
  }
};

}  // namespace kesh

namespace kesh::json {
// Both read and write as a string would; T is built from the decoded text.
template <class T>
struct SharedTextCodec {
  static constexpr std::string_view kTypeName = "string";
  static void Encode(Writer& w, const T& v) { w.String(v.str()); }
  static Status Decode(DecodeState& st, const Value& v, T& out) {
    if (v.IsNull()) return Ok();
    std::optional<std::string_view> s = v.String();
    if (!s) return Fail(st.TypeError(v, "string"));
    out = T(*s);
    return Ok();
  }
  static bool IsEmpty(const T& v) { return v.empty(); }
};

template <>
struct Codec<SharedText> : SharedTextCodec<SharedText> {};
template <>
struct Codec<SharedWord> : SharedTextCodec<SharedWord> {};
}  // namespace kesh::json
