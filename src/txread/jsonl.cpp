#include "txread/jsonl.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::txread::jsonl {
namespace ond = simdjson::ondemand;

namespace {

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
// What a decoder keeps between lines at most, per buffer and parser.
constexpr size_t kKeepBytes = size_t{4} << 20;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

[[gnu::always_inline]] inline bool AsciiFoldEqual(std::string_view key, std::string_view name) {
  const size_t n = key.size();
  if (n != name.size()) return false;
  // Most names of a key's length differ from it in the first byte already;
  // equal under folding, two bytes differ at most in bit 5.
  if (n > 0 && ((key[0] ^ name[0]) & ~0x20) != 0) return false;
  // Keys mostly match exactly: eight bytes at a time while they do.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, key.data() + i, 8);
    std::memcpy(&b, name.data() + i, 8);
    if (a != b) break;
  }
  for (; i < n; ++i) {
    if (key[i] != name[i] && AsciiLower(key[i]) != AsciiLower(name[i])) return false;
  }
  return true;
}

// Whether a byte of s is outside ASCII; eight at a time.
bool HasNonASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + i, 8);
    if ((v & 0x8080808080808080u) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  }
  return false;
}

// A key names a field when it equals the name under case folding. Only a
// key with non-ASCII bytes can fold to an ASCII name otherwise (the Kelvin
// sign folds to "k", the long s to "s").
const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (AsciiFoldEqual(key, f.name)) return &f;
  }
  if (HasNonASCII(key)) {
    for (const Field& f : fields) {
      if (EqualFold(key, f.name)) return &f;
    }
  }
  return nullptr;
}

// The fields grouped by the length of their names, built for one object's
// keys: a key is compared only with the names of its length, in the fields'
// order, so it finds the field FindField finds.
class FieldFinder {
 public:
  explicit FieldFinder(std::span<const Field> fields) : fields_(fields) {
    if (fields.size() <= kLinear || fields.size() > kNone) return;
    head_.fill(kNone);
    for (size_t i = fields.size(); i-- > 0;) {
      const size_t len = fields[i].name.size();
      if (len >= head_.size()) return;  // left linear: head_ unused
      next_[i] = head_[len];
      head_[len] = static_cast<uint8_t>(i);
    }
    indexed_ = true;
  }

  const Field* Find(std::string_view key) const {
    if (!indexed_) return FindField(fields_, key);
    if (key.size() < head_.size()) {
      for (uint8_t i = head_[key.size()]; i != kNone; i = next_[i]) {
        if (AsciiFoldEqual(key, fields_[i].name)) return &fields_[i];
      }
    }
    return HasNonASCII(key) ? FindField(fields_, key) : nullptr;
  }

 private:
  static constexpr size_t kLinear = 4;
  static constexpr uint8_t kNone = 255;
  std::span<const Field> fields_;
  bool indexed_ = false;
  std::array<uint8_t, 64> head_;
  std::array<uint8_t, kNone> next_;
};

// The first byte from p that ends a string's plain run: a quote, a
// backslash or a control character; end when there is none.
const char* PlainRun(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned v <= 0x1F: the larger of the two is 0x1F.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const int bits = _mm_movemask_epi8(stop);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(const char* p, const char* end, char32_t* out) {
  if (end - p < 4) return false;
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexVal(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  *out = v;
  return true;
}

// The shape of a JSON number token: 1 for plain digits (an integer), 0 for
// a number with a fraction or an exponent, -1 for no number.
int NumberShape(std::string_view tok) {
  size_t i = 0;
  if (i < tok.size() && tok[i] == '-') ++i;
  if (i >= tok.size() || tok[i] < '0' || tok[i] > '9') return -1;
  if (tok[i] == '0') {
    ++i;
  } else {
    while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') ++i;
  }
  bool is_int = true;
  if (i < tok.size() && tok[i] == '.') {
    is_int = false;
    ++i;
    const size_t f = i;
    while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') ++i;
    if (i == f) return -1;
  }
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    is_int = false;
    ++i;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
    const size_t e = i;
    while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') ++i;
    if (i == e) return -1;
  }
  if (i != tok.size()) return -1;
  return is_int ? 1 : 0;
}

// An integer member as Go reads it into an int64: a JSON number without
// fraction or exponent that fits. Returns 1 for a value, 0 for a number of
// the wrong kind (fraction, exponent, out of range), -1 for no number.
int ParseJSONInt(std::string_view tok, int64_t* out) {
  tok = TrimJSONSpace(tok);
  const int shape = NumberShape(tok);
  if (shape <= 0) return shape;
  // Plain digits: accumulate with an overflow check.
  const bool neg = tok.front() == '-';
  uint64_t v = 0;
  for (size_t k = neg ? 1 : 0; k < tok.size(); ++k) {
    const uint64_t d = static_cast<uint64_t>(tok[k] - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return 0;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return 1;
}

// A number member as Go reads it into a float64: 1 for a value, 0 for one
// beyond the float's range, -1 for no number.
int ParseJSONFloat(std::string_view tok, double* out) {
  tok = TrimJSONSpace(tok);
  if (NumberShape(tok) < 0) return -1;
  double v = 0;
  const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; Go reads that as (nearly) 0.
    v = std::strtod(std::string(tok).c_str(), nullptr);
    if (std::isinf(v)) return 0;
  } else if (ec != std::errc() || end != tok.data() + tok.size()) {
    return -1;
  }
  *out = v;
  return 1;
}

}  // namespace

struct Decoder::Impl {
  // Padded copies of texts that were not already inside one of these.
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t len = 0;
  };
  std::vector<Buffer> buffers;
  size_t buffers_used = 0;
  // Unescaped strings (a deque: growing it never moves what it holds).
  std::deque<std::string> strings;
  size_t strings_used = 0;
  // One parser per nesting level: a callback may decode while an outer
  // array is still being walked.
  std::vector<std::unique_ptr<ond::parser>> parsers;
  // The end of each level's padded text: every string of a document closes
  // before it.
  std::vector<const char*> ends;
  size_t depth = 0;

  std::string& NewString() {
    if (strings_used == strings.size()) strings.emplace_back();
    std::string& s = strings[strings_used++];
    s.clear();
    return s;
  }

  // A caller's text with the padding allocated after it (ReadInPlace).
  const char* in_place_lo = nullptr;
  const char* in_place_hi = nullptr;

  // The text inside a padded buffer: the text itself when it already lies in
  // the caller's padded text or in one of ours with room for the padding
  // after it, else a copy.
  std::string_view Padded(std::string_view text) {
    if (in_place_lo != nullptr && text.data() >= in_place_lo &&
        text.data() + text.size() <= in_place_hi) {
      return text;
    }
    for (size_t i = 0; i < buffers_used; ++i) {
      const Buffer& b = buffers[i];
      const char* lo = b.data.get();
      if (text.data() >= lo && text.data() + text.size() <= lo + b.len &&
          static_cast<size_t>(lo + b.cap - (text.data() + text.size())) >= kPadding) {
        return text;
      }
    }
    const size_t need = text.size() + kPadding;
    Buffer* b = nullptr;
    for (size_t i = buffers_used; i < buffers.size(); ++i) {
      if (buffers[i].cap >= need) {
        std::swap(buffers[i], buffers[buffers_used]);
        b = &buffers[buffers_used];
        break;
      }
    }
    if (b == nullptr) {
      if (buffers_used < buffers.size()) {
        b = &buffers[buffers_used];
      } else {
        buffers.emplace_back();
        b = &buffers.back();
      }
      const size_t cap = std::max(need, size_t{4096});
      b->data = std::make_unique<char[]>(cap);
      b->cap = cap;
    }
    ++buffers_used;
    std::memcpy(b->data.get(), text.data(), text.size());
    std::memset(b->data.get() + text.size(), 0, kPadding);
    b->len = text.size();
    return {b->data.get(), text.size()};
  }

  ond::parser& Parser() {
    while (parsers.size() <= depth) parsers.push_back(std::make_unique<ond::parser>());
    if (ends.size() <= depth) ends.resize(depth + 1);
    return *parsers[depth];
  }

  // Reads the string whose body starts at p (just after its opening quote),
  // ending before `end`. Sets *after to the byte after the closing quote.
  // False for an invalid escape, a raw control character or no closing
  // quote: a syntax error.
  bool Unquote(const char* p, const char* end, std::string_view* out, const char** after) {
    const char* start = p;
    p = PlainRun(p, end);
    if (p >= end) return false;
    if (*p == '"') {
      *out = std::string_view(start, static_cast<size_t>(p - start));
      *after = p + 1;
      return true;
    }
    if (*p != '\\') return false;  // a raw control character
    std::string& s = NewString();
    s.append(start, p);
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        *out = s;
        *after = p + 1;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        const char* run = PlainRun(p, end);
        s.append(p, run);
        p = run;
        continue;
      }
      if (p + 1 >= end) return false;
      const char e = p[1];
      p += 2;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(p, end, &r)) return false;
          p += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with a following low one; alone it is
            // U+FFFD, and what follows is read on its own.
            char32_t lo = 0;
            if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && Hex4(p + 2, end, &lo) &&
                lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            } else {
              r = kRuneError;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = kRuneError;
          }
          AppendRune(s, r);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Reads one member value into its field. Returns a simdjson error for a
  // syntax error; a kind mismatch only marks *bad.
  simdjson::error_code Member(ond::value& v, const Field& f, uint32_t* bad) {
    ond::json_type t{};
    if (auto err = v.type().get(t)) return err;
    if (t == ond::json_type::null) {
      // Members are left as they were, but a pointer is set to nil as in Go;
      // still check the token.
      if (f.kind == Kind::kOptFloat) *static_cast<std::optional<double>*>(f.target) = std::nullopt;
      const std::string_view tok = TrimJSONSpace(v.raw_json_token());
      return tok == "null" ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    switch (f.kind) {
      case Kind::kString: {
        if (t != ond::json_type::string) {
          *bad |= f.shapes;
          return simdjson::SUCCESS;
        }
        ond::raw_json_string raw;
        if (auto err = v.get_raw_json_string().get(raw)) return err;
        std::string_view s;
        const char* after = nullptr;
        if (!Unquote(raw.raw(), ends[depth], &s, &after)) return simdjson::STRING_ERROR;
        *static_cast<std::string_view*>(f.target) = s;
        return simdjson::SUCCESS;
      }
      case Kind::kStringToken: {
        if (t != ond::json_type::string) {
          *bad |= f.shapes;
          return simdjson::SUCCESS;
        }
        *static_cast<std::string_view*>(f.target) = TrimJSONSpace(v.raw_json_token());
        return simdjson::SUCCESS;
      }
      case Kind::kInt: {
        if (t != ond::json_type::number) {
          *bad |= f.shapes;
          return simdjson::SUCCESS;
        }
        int64_t n = 0;
        const int r = ParseJSONInt(v.raw_json_token(), &n);
        if (r < 0) return simdjson::NUMBER_ERROR;
        if (r == 0) {
          *bad |= f.shapes;
        } else {
          *static_cast<int64_t*>(f.target) = n;
        }
        return simdjson::SUCCESS;
      }
      case Kind::kFloat:
      case Kind::kOptFloat: {
        if (t != ond::json_type::number) {
          *bad |= f.shapes;
          return simdjson::SUCCESS;
        }
        double d = 0;
        const int r = ParseJSONFloat(v.raw_json_token(), &d);
        if (r < 0) return simdjson::NUMBER_ERROR;
        if (r == 0) {
          *bad |= f.shapes;
        } else if (f.kind == Kind::kFloat) {
          *static_cast<double*>(f.target) = d;
        } else {
          *static_cast<std::optional<double>*>(f.target) = d;
        }
        return simdjson::SUCCESS;
      }
      case Kind::kBool: {
        if (t != ond::json_type::boolean) {
          *bad |= f.shapes;
          return simdjson::SUCCESS;
        }
        const std::string_view tok = TrimJSONSpace(v.raw_json_token());
        if (tok == "true") {
          *static_cast<bool*>(f.target) = true;
        } else if (tok == "false") {
          *static_cast<bool*>(f.target) = false;
        } else {
          return simdjson::T_ATOM_ERROR;
        }
        return simdjson::SUCCESS;
      }
      case Kind::kRaw: {
        std::string_view raw;
        if (t == ond::json_type::object) {
          ond::object o;
          if (auto err = v.get_object().get(o)) return err;
          if (auto err = o.raw_json().get(raw)) return err;
        } else if (t == ond::json_type::array) {
          ond::array a;
          if (auto err = v.get_array().get(a)) return err;
          if (auto err = a.raw_json().get(raw)) return err;
        } else {
          raw = v.raw_json_token();
        }
        *static_cast<std::string_view*>(f.target) = TrimJSONSpace(raw);
        return simdjson::SUCCESS;
      }
      case Kind::kObject: {
        if (t != ond::json_type::object) {
          *bad |= f.shapes;
          return simdjson::SUCCESS;
        }
        ond::object o;
        if (auto err = v.get_object().get(o)) return err;
        *static_cast<bool*>(f.target) = true;
        return Members(o, f.sub, bad);
      }
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code Members(ond::object& obj, std::span<const Field> fields, uint32_t* bad) {
    const FieldFinder finder(fields);
    for (auto item : obj) {
      ond::field field;
      if (auto err = std::move(item).get(field)) return err;
      // The key's bytes: keys of transcript records carry no escapes; one
      // that does is unescaped.
      const char* k = field.key().raw();
      const char* e = k;
      while (*e != '"' && *e != '\\') ++e;
      std::string_view key;
      if (*e == '"') {
        key = std::string_view(k, static_cast<size_t>(e - k));
      } else {
        const char* after = nullptr;
        if (!Unquote(k, ends[depth], &key, &after)) return simdjson::STRING_ERROR;
      }
      const Field* f = finder.Find(key);
      if (f == nullptr) continue;  // skipped by the iteration
      if (auto err = Member(field.value(), *f, bad)) return err;
    }
    return simdjson::SUCCESS;
  }

  // Starts a document over text; on a UTF-8 error the text is read again
  // with each invalid byte as U+FFFD (Go decodes such strings that way).
  simdjson::error_code Start(std::string_view text, ond::document* doc) {
    ond::parser& parser = Parser();
    std::string_view padded = Padded(text);
    auto err = parser.iterate(padded.data(), padded.size(), padded.size() + kPadding).get(*doc);
    if (err == simdjson::UTF8_ERROR) {
      std::string& clean = NewString();
      clean = ToValidUTF8(text);
      padded = Padded(clean);
      err = parser.iterate(padded.data(), padded.size(), padded.size() + kPadding).get(*doc);
    }
    ends[depth] = padded.data() + padded.size();
    return err;
  }

  static bool AtEnd(ond::document& doc) {
    const char* loc = nullptr;
    return doc.current_location().get(loc) == simdjson::OUT_OF_BOUNDS;
  }

  Outcome Object(std::string_view text, std::span<const Field> fields) {
    Outcome out;
    text = TrimJSONSpace(text);
    if (text.empty()) return out;
    if (text == "null") {
      out.json = true;
      return out;
    }
    if (text.front() != '{') return out;
    ond::document doc;
    if (Start(text, &doc)) return out;
    ond::object obj;
    if (doc.get_object().get(obj)) return out;
    if (Members(obj, fields, &out.bad)) return out;
    out.json = AtEnd(doc);
    return out;
  }

  bool StringMap(std::string_view text,
                 const std::function<void(std::string_view, std::string_view)>& each) {
    text = TrimJSONSpace(text);
    if (text == "null") return true;
    if (text.empty() || text.front() != '{') return false;
    ond::document doc;
    if (Start(text, &doc)) return false;
    ond::object obj;
    if (doc.get_object().get(obj)) return false;
    std::string_view key, value;
    Field f = Str("", &value);
    for (auto item : obj) {
      ond::field field;
      if (std::move(item).get(field)) return false;
      const char* after = nullptr;
      if (!Unquote(field.key().raw(), ends[depth], &key, &after)) return false;
      value = {};
      uint32_t bad = 0;
      if (Member(field.value(), f, &bad) || bad != 0) return false;
      ++depth;
      each(key, value);
      --depth;
    }
    return AtEnd(doc);
  }

  bool Array(std::string_view text, std::span<const Field> fields,
             const std::function<void()>& each) {
    text = TrimJSONSpace(text);
    if (text == "null") return true;
    if (text.empty() || text.front() != '[') return false;
    ond::document doc;
    if (Start(text, &doc)) return false;
    ond::array arr;
    if (doc.get_array().get(arr)) return false;
    for (auto item : arr) {
      ond::value v;
      if (std::move(item).get(v)) return false;
      ond::json_type t{};
      if (v.type().get(t)) return false;
      ClearTargets(fields);
      if (t == ond::json_type::object) {
        ond::object o;
        if (v.get_object().get(o)) return false;
        uint32_t bad = 0;
        if (Members(o, fields, &bad) || bad != 0) return false;
      } else if (t != ond::json_type::null) {
        return false;
      }
      ++depth;
      each();
      --depth;
    }
    return AtEnd(doc);
  }
};

bool Decoder::StringMap(
    std::string_view text,
    const std::function<void(std::string_view key, std::string_view value)>& each) {
  return impl_->StringMap(text, each);
}

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;

Decoder& Decoder::Local() {
  thread_local Decoder d;
  return d;
}

void Decoder::ReadInPlace(std::string_view text, size_t allocated_after) {
  if (allocated_after < kPadding || text.data() == nullptr) return;
  impl_->in_place_lo = text.data();
  impl_->in_place_hi = text.data() + text.size();
}

void Decoder::Reset() {
  Impl& m = *impl_;
  m.in_place_lo = m.in_place_hi = nullptr;
  m.buffers_used = 0;
  m.strings_used = 0;
  // A rare huge line must not keep its memory (the parser's index alone is
  // several times the line) for the life of the thread.
  for (Impl::Buffer& b : m.buffers) {
    if (b.cap > kKeepBytes) b = Impl::Buffer{};
  }
  for (std::unique_ptr<ond::parser>& p : m.parsers) {
    if (p->capacity() > kKeepBytes) p = std::make_unique<ond::parser>();
  }
  for (std::string& s : m.strings) {
    if (s.capacity() > kKeepBytes) std::string().swap(s);
  }
}

Outcome Decoder::Object(std::string_view text, std::span<const Field> fields) {
  return impl_->Object(text, fields);
}

bool Decoder::Array(std::string_view text, std::span<const Field> fields,
                    const std::function<void()>& each) {
  return impl_->Array(text, fields, each);
}

bool Decoder::String(std::string_view text, std::string_view* out) {
  text = TrimJSONSpace(text);
  if (text.size() < 2 || text.front() != '"') return false;
  const char* after = nullptr;
  std::string_view s;
  if (!impl_->Unquote(text.data() + 1, text.data() + text.size(), &s, &after)) return false;
  if (after != text.data() + text.size()) return false;
  if (!ValidUTF8(s)) {
    std::string& clean = impl_->NewString();
    clean = ToValidUTF8(s);
    s = clean;
  }
  *out = s;
  return true;
}

void ClearTargets(std::span<const Field> fields) {
  for (const Field& f : fields) {
    switch (f.kind) {
      case Kind::kString:
      case Kind::kStringToken:
      case Kind::kRaw: *static_cast<std::string_view*>(f.target) = {}; break;
      case Kind::kInt: *static_cast<int64_t*>(f.target) = 0; break;
      case Kind::kBool: *static_cast<bool*>(f.target) = false; break;
      case Kind::kFloat: *static_cast<double*>(f.target) = 0; break;
      case Kind::kOptFloat: *static_cast<std::optional<double>*>(f.target) = std::nullopt; break;
      case Kind::kObject:
        *static_cast<bool*>(f.target) = false;
        ClearTargets(f.sub);
        break;
    }
  }
}

}  // namespace kesh::txread::jsonl
