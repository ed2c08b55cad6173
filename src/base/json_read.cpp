#include "base/json_read.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/json.h"
#include "base/json_lex.h"
#include "base/json_scan.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::json {

namespace internal {

// One value of a parsed document, in a flat table in text order (24
// bytes: a large document has tens of thousands). A number keeps the class
// the text gave it: an integer written without fraction or exponent that
// fits int64 (negative) or uint64 (otherwise), else a double. Offsets are
// 32-bit: Parse refuses a text of 2 GiB or more.
struct Node {
  enum Num : uint8_t { kInt, kUint, kFloat };
  Kind kind : 8 = Kind::kNull;
  Num num : 8 = kInt;
  bool boolean : 8 = false;
  uint32_t len = 0;                // a string's length
  uint32_t start = 0, end = 0;     // the value's bytes in the source
  struct Children {
    uint32_t count;  // elements, or members once duplicates are dropped
    uint32_t first;  // the first element in elems, or member in members
  };
  union {
    int64_t i = 0;
    uint64_t u;
    double d;
    const char* str;  // a string's text, in the source or the arena
    Children c;
  };
  std::string_view Text() const { return {str, len}; }
};

static_assert(sizeof(Node) == 24);

struct MemberRef {
  const char* key;
  uint32_t len;
  uint32_t node;
  std::string_view Key() const { return {key, len}; }
};

// The parsed document: its source (repaired where Go would read U+FFFD) and
// the flat tables every Value points into. Built once by Parse, read-only
// afterwards.
struct DocumentImpl {
  std::string source;
  // Unescaped string texts; reserved at the source's size before the first
  // one is written (no text is longer unescaped), so views into it stay put.
  std::string arena;
  std::vector<Node> nodes;
  std::vector<uint32_t> elems;
  // Each object's members in key order (bytes), the last of equal keys kept.
  std::vector<MemberRef> members;

  Value Wrap(const Node* n) const { return Value(n, this); }
  Value Wrap(uint32_t i) const { return Value(&nodes[i], this); }
};

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Hex4At(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Builds the tables over impl.source in one pass. Any syntax error stops it
// (Parse then asks the scanner for the error's text); a string that needs
// repair (invalid UTF-8, a lone surrogate escape), or
// a number beyond double's range, is noted and the pass goes on.
class Builder {
 public:
  explicit Builder(DocumentImpl& d, const KeyFilter* keep = nullptr) : d_(d), s_(d.source), keep_(keep) {}

  bool Run();
  bool needs_repair() const { return needs_repair_; }
  const std::string& overflow() const { return overflow_; }

 private:
  struct Frame {
    uint32_t node;
    bool object;
    size_t scratch;  // where its children start in elem_scratch_ or mem_scratch_
  };

  void SkipWS() { pos_ = SkipSpace(s_, pos_); }
  bool String(std::string_view* text);
  bool Number(Node& n);
  bool Literal(std::string_view word);
  void Close(const Frame& f);
  // Checks the value at pos_ (white space before it allowed) and moves past
  // it without building anything; depth counts the containers around it.
  bool SkipValue(size_t depth);

  DocumentImpl& d_;
  std::string_view s_;
  size_t pos_ = 0;
  bool needs_repair_ = false;
  std::string overflow_;  // the first number beyond double's range
  std::vector<Frame> stack_;
  std::vector<uint32_t> elem_scratch_;
  std::vector<MemberRef> mem_scratch_;
  const KeyFilter* keep_;  // null: every member is built
};

// The bytes of the 8 at p that need a look of their own (a quote, a
// backslash, a control character, a byte of a multi-byte rune), as the high
// bit of each: zero when none does. The lowest bit set is exact (the carries
// that can mark a later byte only follow a byte truly marked), so it gives
// the first such byte.
static_assert(std::endian::native == std::endian::little);
uint64_t Notable8(const char* p) {
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  auto below = [&](uint64_t v, uint64_t n) { return (v - k01 * n) & ~v & k80; };
  return (x & k80) | below(x, 0x20) | below(x ^ (k01 * '"'), 1) | below(x ^ (k01 * '\\'), 1);
}

// The string at pos_ (its opening quote): checks it and gives its text.
bool Builder::String(std::string_view* text) {
  const size_t open = pos_;
  size_t i = pos_ + 1;
  bool escaped = false;
  for (;;) {
    // Eight bytes at a time to the next byte to look at (the text is little-
    // endian in the word: its first byte is the lowest).
    while (i + 8 <= s_.size()) {
      const uint64_t marks = Notable8(s_.data() + i);
      if (marks != 0) {
        i += static_cast<size_t>(std::countr_zero(marks)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= s_.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (i + 1 >= s_.size()) return false;
      const char e = s_[i + 1];
      if (e == 'u') {
        const int cp = Hex4At(s_, i + 2);
        if (cp < 0) return false;
        i += 6;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only with its low half right after.
          const int lo = i + 1 < s_.size() && s_[i] == '\\' && s_[i + 1] == 'u' ? Hex4At(s_, i + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            i += 6;
          } else {
            needs_repair_ = true;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          needs_repair_ = true;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't')
        return false;
      i += 2;
      continue;
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s_.substr(i));
    if (r.rune == kRuneError && r.size == 1) needs_repair_ = true;
    i += static_cast<size_t>(r.size);
  }
  pos_ = i + 1;
  if (!escaped) {
    *text = s_.substr(open + 1, i - open - 1);
    return true;
  }
  if (d_.arena.capacity() < s_.size()) d_.arena.reserve(s_.size());
  const size_t at = d_.arena.size();
  // Copies the runs between escapes whole.
  size_t run = open + 1;
  for (size_t k = run; k < i;) {
    if (s_[k] != '\\') {
      ++k;
      continue;
    }
    d_.arena.append(s_.substr(run, k - run));
    const char e = s_[k + 1];
    if (e == 'u') {
      char32_t cp = static_cast<char32_t>(Hex4At(s_, k + 2));
      k += 6;
      if (cp >= 0xD800 && cp < 0xDC00 && k + 1 < i && s_[k] == '\\' && s_[k + 1] == 'u') {
        const int lo = Hex4At(s_, k + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          k += 6;
        }
      }
      AppendRune(d_.arena, cp);
    } else {
      static constexpr std::string_view kFrom = "bfnrt", kTo = "\b\f\n\r\t";
      const size_t at_e = kFrom.find(e);
      d_.arena.push_back(at_e == std::string_view::npos ? e : kTo[at_e]);
      k += 2;
    }
    run = k;
  }
  d_.arena.append(s_.substr(run, i - run));
  *text = std::string_view(d_.arena).substr(at);
  return true;
}

// The number at pos_, in JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Builder::Number(Node& n) {
  const size_t start = pos_;
  size_t i = pos_;
  const bool negative = s_[i] == '-';
  if (negative) ++i;
  if (i >= s_.size()) return false;
  if (s_[i] == '0') {
    ++i;
  } else if (s_[i] >= '1' && s_[i] <= '9') {
    while (i < s_.size() && IsDigit(s_[i])) ++i;
  } else {
    return false;
  }
  bool integer = true;
  if (i < s_.size() && s_[i] == '.') {
    ++i;
    if (i >= s_.size() || !IsDigit(s_[i])) return false;
    while (i < s_.size() && IsDigit(s_[i])) ++i;
    integer = false;
  }
  if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
    ++i;
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
    if (i >= s_.size() || !IsDigit(s_[i])) return false;
    while (i < s_.size() && IsDigit(s_[i])) ++i;
    integer = false;
  }
  pos_ = i;
  n.kind = Kind::kNumber;
  const char* b = s_.data() + start;
  const char* e = s_.data() + i;
  if (integer) {
    if (negative) {
      if (auto [p, ec] = std::from_chars(b, e, n.i); ec == std::errc() && p == e) {
        n.num = Node::kInt;
        return true;
      }
    } else if (auto [p, ec] = std::from_chars(b, e, n.u); ec == std::errc() && p == e) {
      n.num = Node::kUint;
      return true;
    }
  }
  // Beyond the integers, or written as a float: a double.
  n.num = Node::kFloat;
  auto [p, ec] = std::from_chars(b, e, n.d);
  if (ec == std::errc() && p == e) return true;
  // Out of range: strtod tells an underflow (to zero or a subnormal) from an
  // overflow. The text is digits, signs, "." and "e" only, whatever the locale.
  const std::string text(b, e);
  n.d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(n.d) && overflow_.empty()) overflow_ = text;
  return true;
}

bool Builder::SkipValue(size_t depth) {
  SkipWS();
  if (pos_ >= s_.size()) return false;
  const char c = s_[pos_];
  if (c == '{' || c == '[') {
    if (depth >= kMaxDepth) return false;
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (object) {
        SkipWS();
        std::string_view key;
        if (pos_ >= s_.size() || s_[pos_] != '"' || !String(&key)) return false;
        SkipWS();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
      }
      if (!SkipValue(depth + 1)) return false;
      SkipWS();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == close) {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }
  if (c == '"') {
    std::string_view text;
    return String(&text);
  }
  if (c == '-' || IsDigit(c)) {
    Node n;
    return Number(n);
  }
  if (c == 't') return Literal("true");
  if (c == 'f') return Literal("false");
  if (c == 'n') return Literal("null");
  return false;
}

bool Builder::Literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// Moves a closed container's children from the scratch lists to the tables.
void Builder::Close(const Frame& f) {
  Node& n = d_.nodes[f.node];
  n.end = static_cast<uint32_t>(pos_);
  if (!f.object) {
    n.c.first = static_cast<uint32_t>(d_.elems.size());
    n.c.count = static_cast<uint32_t>(elem_scratch_.size() - f.scratch);
    d_.elems.insert(d_.elems.end(), elem_scratch_.begin() + static_cast<std::ptrdiff_t>(f.scratch),
                    elem_scratch_.end());
    elem_scratch_.resize(f.scratch);
    return;
  }
  auto b = mem_scratch_.begin() + static_cast<std::ptrdiff_t>(f.scratch);
  auto e = mem_scratch_.end();
  // Stable, by insertion: an object has few members, and most arrive
  // sorted or nearly.
  for (auto it = b + (b != e ? 1 : 0); it < e; ++it) {
    const MemberRef m = *it;
    auto at = it;
    while (at != b && m.Key() < (at - 1)->Key()) {
      *at = *(at - 1);
      --at;
    }
    *at = m;
  }
  n.c.first = static_cast<uint32_t>(d_.members.size());
  // Of equal keys the last written counts, as when each replaces the one before.
  for (auto it = b; it != e; ++it) {
    if (it + 1 != e && (it + 1)->Key() == it->Key()) continue;
    d_.members.push_back(*it);
  }
  n.c.count = static_cast<uint32_t>(d_.members.size() - n.c.first);
  mem_scratch_.resize(f.scratch);
}

bool Builder::Run() {
  std::string_view key;  // the key of the value read next, inside an object
  for (;;) {
    // A value.
    SkipWS();
    if (pos_ >= s_.size()) return false;
    const uint32_t index = static_cast<uint32_t>(d_.nodes.size());
    d_.nodes.emplace_back();
    d_.nodes.back().start = static_cast<uint32_t>(pos_);
    const char c = s_[pos_];
    bool opened = false;
    if (c == '{' || c == '[') {
      if (stack_.size() >= kMaxDepth) return false;
      d_.nodes.back().kind = c == '{' ? Kind::kObject : Kind::kArray;
      if (!stack_.empty()) {
        if (stack_.back().object) {
          mem_scratch_.push_back({key.data(), static_cast<uint32_t>(key.size()), index});
        } else {
          elem_scratch_.push_back(index);
        }
      }
      stack_.push_back({index, c == '{', c == '{' ? mem_scratch_.size() : elem_scratch_.size()});
      ++pos_;
      opened = true;
    } else {
      Node& n = d_.nodes.back();
      bool ok = true;
      if (c == '"') {
        n.kind = Kind::kString;
        std::string_view text;
        ok = String(&text);
        n.str = text.data();
        n.len = static_cast<uint32_t>(text.size());
      } else if (c == '-' || IsDigit(c)) {
        ok = Number(n);
      } else if (c == 't') {
        n.kind = Kind::kBool;
        n.boolean = true;
        ok = Literal("true");
      } else if (c == 'f') {
        n.kind = Kind::kBool;
        ok = Literal("false");
      } else if (c == 'n') {
        ok = Literal("null");
      } else {
        ok = false;
      }
      if (!ok) return false;
      d_.nodes[index].end = static_cast<uint32_t>(pos_);
      if (stack_.empty()) break;
      if (stack_.back().object) {
        mem_scratch_.push_back({key.data(), static_cast<uint32_t>(key.size()), index});
      } else {
        elem_scratch_.push_back(index);
      }
    }
    // What follows: the first key or element of what just opened, a comma
    // and the next one, or the ends of containers.
    bool first = opened;
    for (;;) {
      SkipWS();
      if (pos_ >= s_.size()) return false;
      const Frame top = stack_.back();
      const char close = top.object ? '}' : ']';
      if (s_[pos_] == close) {
        ++pos_;
        Close(top);
        stack_.pop_back();
        if (stack_.empty()) break;
        first = false;
        continue;
      }
      if (!first) {
        if (s_[pos_] != ',') return false;
        ++pos_;
        SkipWS();
      }
      if (top.object) {
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        if (!String(&key)) return false;
        SkipWS();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        if (keep_ != nullptr && !keep_->Keeps(key)) {
          // A member nobody reads: checked and passed over, then what
          // follows it as after any value.
          if (!SkipValue(stack_.size())) return false;
          first = false;
          continue;
        }
        if (keep_ != nullptr && keep_->TextOnly(key)) {
          SkipWS();
          if (pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[')) {
            // A container read by its text alone: one node over its bytes,
            // checked and passed over as a dropped member is.
            const uint32_t index = static_cast<uint32_t>(d_.nodes.size());
            Node& n = d_.nodes.emplace_back();
            n.kind = s_[pos_] == '{' ? Kind::kObject : Kind::kArray;
            n.start = static_cast<uint32_t>(pos_);
            n.c = {0, 0};
            if (!SkipValue(stack_.size())) return false;
            d_.nodes[index].end = static_cast<uint32_t>(pos_);
            mem_scratch_.push_back({key.data(), static_cast<uint32_t>(key.size()), index});
            first = false;
            continue;
          }
        }
      }
      break;
    }
    if (stack_.empty()) break;
  }
  SkipWS();
  return pos_ == s_.size();
}

}  // namespace

}  // namespace internal

namespace {

using internal::Node;

const Node& N(const void* p) { return *static_cast<const Node*>(p); }

}  // namespace

// --- Document ----------------------------------------------------------------

Document::Document(std::unique_ptr<internal::DocumentImpl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

void LowerSorted(std::vector<std::string>& keys) {
  for (std::string& k : keys)
    for (char& c : k)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// 1: listed; 0: not; -1: a key no lower-case ASCII list can decide (too
// long, or bytes beyond ASCII).
int Listed(const std::vector<std::string>& list, std::string_view key) {
  // Longer than any listed key can only be kept by its other bytes.
  constexpr size_t kMost = 64;
  char lower[kMost];
  if (key.size() > kMost) return -1;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) return -1;
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
  return std::binary_search(list.begin(), list.end(), std::string_view(lower, key.size()),
                            [](std::string_view a, std::string_view b) { return a < b; })
             ? 1
             : 0;
}

}  // namespace

KeyFilter::KeyFilter(std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) keys_.emplace_back(k);
  LowerSorted(keys_);
}

KeyFilter::KeyFilter(std::vector<std::string> keys, std::vector<std::string> text_only)
    : keys_(std::move(keys)), text_only_(std::move(text_only)) {
  keys_.insert(keys_.end(), text_only_.begin(), text_only_.end());
  LowerSorted(keys_);
  LowerSorted(text_only_);
}

bool KeyFilter::Keeps(std::string_view key) const { return Listed(keys_, key) != 0; }

// A key beyond ASCII is built whole: Go may fold it onto a key read by members.
bool KeyFilter::TextOnly(std::string_view key) const {
  return !text_only_.empty() && Listed(text_only_, key) == 1;
}

Result<Document> Document::Parse(std::string_view text) { return Parse(text, nullptr); }

Result<Document> Document::Parse(std::string_view text, const KeyFilter& keep) { return Parse(text, &keep); }

Result<Document> Document::ParseOwned(std::string text) { return Parse(std::move(text), nullptr); }

Result<Document> Document::ParseOwned(std::string text, const KeyFilter& keep) {
  return Parse(std::move(text), &keep);
}

Result<Document> Document::Parse(std::string_view text, const KeyFilter* keep) {
  return Parse(std::string(text), keep);
}

Result<Document> Document::Parse(std::string&& owned, const KeyFilter* keep) {
  // Offsets are 32-bit.
  constexpr uint64_t kTooLarge = uint64_t{1} << 31;
  if (owned.size() >= kTooLarge) return Fail(Code::kInvalidArgument, "json: document too large to read");
  auto impl = std::make_unique<internal::DocumentImpl>();
  impl->source = std::move(owned);
  const std::string_view text = impl->source;
  impl->nodes.reserve(text.size() / 16 + 4);
  internal::Builder b(*impl, keep);
  bool ok = b.Run();
  if (!ok) {
    // The error's text: the scanner finds it.
    KESH_TRY(internal::Scan(text, nullptr, false));
    return Fail(Code::kInvalidArgument, "json: invalid JSON");
  }
  std::string overflow = b.overflow();
  if (b.needs_repair()) {
    // Rare: read again over the text with its strings repaired.
    auto repaired = std::make_unique<internal::DocumentImpl>();
    repaired->source = internal::RepairStrings(text);
    if (repaired->source.size() >= kTooLarge)
      return Fail(Code::kInvalidArgument, "json: document too large to read");
    internal::Builder again(*repaired, keep);
    if (!again.Run()) return Fail(Code::kInvalidArgument, "json: invalid JSON");
    overflow = again.overflow();
    impl = std::move(repaired);
  }
  if (!overflow.empty())
    return Fail(Code::kInvalidArgument, "json: number overflow parsing '" + overflow + "'");
  return Document(std::move(impl));
}

Value Document::root() const { return impl_->Wrap(uint32_t{0}); }

// --- Value -------------------------------------------------------------------

Kind Value::kind() const { return valid() ? N(node_).kind : Kind::kNull; }

bool Value::IsInteger() const {
  return valid() && N(node_).kind == Kind::kNumber && N(node_).num != Node::kFloat;
}

std::optional<std::string_view> Value::String() const {
  if (!valid() || N(node_).kind != Kind::kString) return std::nullopt;
  return N(node_).Text();
}

std::optional<bool> Value::Bool() const {
  if (!valid() || N(node_).kind != Kind::kBool) return std::nullopt;
  return N(node_).boolean;
}

std::optional<int64_t> Value::Int() const {
  if (!valid() || N(node_).kind != Kind::kNumber) return std::nullopt;
  const Node& n = N(node_);
  if (n.num == Node::kUint) {
    if (n.u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n.u);
  }
  if (n.num == Node::kInt) return n.i;
  return std::nullopt;
}

std::optional<uint64_t> Value::Uint() const {
  if (!valid() || N(node_).kind != Kind::kNumber) return std::nullopt;
  const Node& n = N(node_);
  if (n.num == Node::kUint) return n.u;
  if (n.num == Node::kInt) {
    if (n.i < 0) return std::nullopt;
    return static_cast<uint64_t>(n.i);
  }
  return std::nullopt;
}

std::optional<double> Value::Double() const {
  if (!valid() || N(node_).kind != Kind::kNumber) return std::nullopt;
  const Node& n = N(node_);
  switch (n.num) {
    case Node::kInt:
      return static_cast<double>(n.i);
    case Node::kUint:
      return static_cast<double>(n.u);
    case Node::kFloat:
      break;
  }
  return n.d;
}

namespace {

std::span<const internal::MemberRef> MembersOf(const internal::DocumentImpl* doc, const Node& n) {
  return std::span<const internal::MemberRef>(doc->members).subspan(n.c.first, n.c.count);
}

}  // namespace

Value Value::GetExact(std::string_view key) const {
  if (!valid() || N(node_).kind != Kind::kObject) return {};
  const auto ms = MembersOf(doc_, N(node_));
  auto it = std::lower_bound(ms.begin(), ms.end(), key,
                             [](const internal::MemberRef& m, std::string_view k) { return m.Key() < k; });
  if (it == ms.end() || it->Key() != key) return {};
  return doc_->Wrap(it->node);
}

Value Value::Get(std::string_view key) const {
  if (Value exact = GetExact(key)) return exact;
  if (!valid() || N(node_).kind != Kind::kObject) return {};
  for (const internal::MemberRef& m : MembersOf(doc_, N(node_))) {
    if (EqualFold(m.Key(), key)) return doc_->Wrap(m.node);
  }
  return {};
}

Value Value::At(size_t i) const {
  if (!valid() || N(node_).kind != Kind::kArray || i >= N(node_).c.count) return {};
  return doc_->Wrap(doc_->elems[N(node_).c.first + i]);
}

size_t Value::size() const {
  if (!valid()) return 0;
  const Node& n = N(node_);
  return n.kind == Kind::kArray || n.kind == Kind::kObject ? n.c.count : 0;
}

void Value::VisitMembers(void* ctx, bool (*fn)(void*, std::string_view, Value)) const {
  if (!valid() || N(node_).kind != Kind::kObject) return;
  for (const internal::MemberRef& m : MembersOf(doc_, N(node_))) {
    if (!fn(ctx, m.Key(), doc_->Wrap(m.node))) return;
  }
}

void Value::VisitElements(void* ctx, bool (*fn)(void*, Value)) const {
  if (!valid() || N(node_).kind != Kind::kArray) return;
  const Node& n = N(node_);
  for (uint32_t k = 0; k < n.c.count; ++k) {
    if (!fn(ctx, doc_->Wrap(doc_->elems[n.c.first + k]))) return;
  }
}

std::string_view Value::RawText() const {
  if (!valid()) return {};
  const Node& n = N(node_);
  return std::string_view(doc_->source).substr(n.start, n.end - n.start);
}

namespace {

void DumpNode(Writer& w, const internal::DocumentImpl* doc, const Node& n) {
  switch (n.kind) {
    case Kind::kBool:
      w.Bool(n.boolean);
      break;
    case Kind::kNumber:
      if (n.num == Node::kInt) {
        w.Int(n.i);
      } else if (n.num == Node::kUint) {
        w.Uint(n.u);
      } else {
        w.Double(n.d);
      }
      break;
    case Kind::kString:
      w.String(n.Text());
      break;
    case Kind::kArray:
      w.BeginArray();
      for (uint32_t k = 0; k < n.c.count; ++k) DumpNode(w, doc, doc->nodes[doc->elems[n.c.first + k]]);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (const internal::MemberRef& m : MembersOf(doc, n)) {
        w.Key(m.Key());
        DumpNode(w, doc, doc->nodes[m.node]);
      }
      w.EndObject();
      break;
    case Kind::kNull:
      w.Null();
      break;
  }
}

}  // namespace

void WriteValue(Writer& w, const Value& v) {
  if (!v.valid()) return;
  DumpNode(w, v.doc_, N(v.node_));
}

std::string Value::Dump() const {
  std::string out;
  Writer w(out);
  WriteValue(w, *this);
  return out;
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

// --- DecodeState -------------------------------------------------------------

Error DecodeState::TypeError(std::string_view what, std::string_view type_name) const {
  std::string text = "json: cannot unmarshal ";
  text.append(what);
  if (stack_.empty()) {
    text.append(" into Go value of type ");
  } else {
    text.append(" into Go struct field ");
    text.append(stack_.back().record);
    text.push_back('.');
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (i) text.push_back('.');
      text.append(stack_[i].key);
    }
    text.append(" of type ");
  }
  text.append(type_name);
  auto where = std::make_shared<FieldKindError>();
  for (const Frame& f : stack_) where->path.emplace_back(f.key);
  where->given = std::string(what);
  return Error(Code::kInvalidArgument, std::move(text)).WithDetail(std::move(where));
}

int64_t ParseCost(std::string_view text) {
  // A value's entry, and the element or member slot that points at it.
  constexpr int64_t kPerValue = static_cast<int64_t>(sizeof(internal::Node) + sizeof(internal::MemberRef));
  int64_t values = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case ',':
      case ':':
      case '[':
      case '{':
        ++values;
        break;
      default:
        break;
    }
  }
  return static_cast<int64_t>(text.size()) + values * kPerValue;
}

}  // namespace kesh::json
