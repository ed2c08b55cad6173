#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_scan.h"
#include "base/strconv.h"
#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kesh::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that a string may carry as they stand.
struct SafeTable {
  std::array<bool, 128> plain{};
  std::array<bool, 128> html{};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = html[c] = true;
    plain['"'] = plain['\\'] = false;
    html['"'] = html['\\'] = html['<'] = html['>'] = html['&'] = false;
  }
};
constexpr SafeTable kSafe;

Error Unsupported(double v) {
  const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error(Code::kInvalidArgument, std::string("json: unsupported value: ") + what);
}

// A number as the stored JSON writes it: the shortest 'f' or 'e' form that
// reads back as the same value (base/strconv.h), with e-09
// cleaned to e-9 (only negative exponents below ten).
void AppendGoFloat(std::string& out, double v, bool exp_form, int bits) {
  const size_t mark = out.size();
  ::kesh::AppendFloat(out, v, exp_form ? 'e' : 'f', -1, bits);
  const size_t n = out.size() - mark;
  char* b = out.data() + mark;
  if (exp_form && n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
    b[n - 2] = b[n - 1];
    out.pop_back();
  }
}

template <class I>
void AppendInteger(std::string& out, I v, bool quoted) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (quoted) out.push_back('"');
  out.append(buf, static_cast<size_t>(end - buf));
  if (quoted) out.push_back('"');
}

// The index of the first byte at or after i that needs a look of its own (a
// byte to escape, or any from 0x80 up), or n.
size_t SkipPlain(const char* p, size_t n, size_t i, bool escape_html) {
  const auto& safe = escape_html ? kSafe.html : kSafe.plain;
#if defined(__SSE2__)
  // Sixteen bytes a step while none needs a look of its own: long texts
  // are mostly plain, and a byte at a time was most of an encode's time.
  // A signed compare below 0x20 also takes every byte from 0x80 up.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (escape_html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(bits));
    i += 16;
  }
#endif
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || !safe[c]) return i;
    ++i;
  }
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? kSafe.html : kSafe.plain;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = SkipPlain(p, n, 0, escape_html);
  if (i == n) {
    // Nothing to escape, as most texts: the quotes and the bytes in one
    // write instead of three appends.
    const size_t at = out.size();
    out.resize_and_overwrite(at + n + 2, [&](char* q, size_t) {
      q[at] = '"';
      if (n != 0) std::memcpy(q + at + 1, p, n);
      q[at + 1 + n] = '"';
      return at + n + 2;
    });
    return;
  }
  out.push_back('"');
  size_t start = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (safe[c]) {
        i = SkipPlain(p, n, i + 1, escape_html);
        continue;
      }
      out.append(p + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          // Control bytes (\b and \f included) and, with escape_html, < > &.
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      start = i;
      continue;
    }
    DecodedRune r = DecodeRune(std::string_view(p + i, n - i));
    if (r.rune == kRuneError && r.size == 1) {
      out.append(p + start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(p + start, i - start);
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += static_cast<size_t>(r.size);
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  AppendGoFloat(out, v, exp_form, 64);
  return true;
}

bool AppendFloat(std::string& out, float v) {
  if (!std::isfinite(v)) return false;
  float a = std::fabs(v);
  bool exp_form = a != 0 && (a < 1e-6f || a >= 1e21f);
  AppendGoFloat(out, v, exp_form, 32);
  return true;
}

bool Valid(std::string_view data) { return internal::Scan(data, nullptr, false).has_value(); }

Status Compact(std::string& out, std::string_view src, bool escape_html) {
  const size_t mark = out.size();
  Status s = internal::Scan(src, &out, escape_html);
  if (!s) out.resize(mark);
  return s;
}

Status Indent(std::string& out, std::string_view src, std::string_view prefix,
              std::string_view indent) {
  std::string compact;
  compact.reserve(src.size());
  KESH_TRY(internal::Scan(src, &compact, false));
  internal::IndentCompact(out, compact, prefix, indent, 0);
  return Ok();
}

// --- Writer -----------------------------------------------------------------

Writer::Writer(std::string& out, Options options) : out_(out), options_(options) {}

Writer::Writer(std::string& out, Options options, const Sink* sink, size_t chunk)
    : out_(out), options_(options), sink_(sink), chunk_(chunk) {}

void Writer::Drain() {
  if (ok() && !out_.empty()) {
    if (Status st = (*sink_)(out_); !st) Fail(std::move(st).error());
  }
  // Kept capacity: the buffer is reused for the next piece.
  out_.clear();
}

Status Writer::Flush() {
  if (sink_ != nullptr) Drain();
  return status();
}

namespace {

// The length of the line break at this depth: a kept "\n", prefix, indent,
// indent, ... run, grown as the nesting deepens, since an indented document
// breaks a line before every member.
size_t BreakLength(std::string& breaks, const Options& options, int depth) {
  const size_t n = 1 + options.prefix.size() +
                   static_cast<size_t>(depth < 0 ? 0 : depth) * options.indent.size();
  if (breaks.size() < n) {
    if (breaks.empty()) {
      breaks.push_back('\n');
      breaks.append(options.prefix);
    }
    while (breaks.size() < n) breaks.append(options.indent);
  }
  return n;
}

// The bytes a key may carry as they stand under any options: printable
// ASCII other than `"` `\` `<` `>` `&`. Record keys are all such.
struct PlainKeyTable {
  std::array<bool, 256> plain{};
  constexpr PlainKeyTable() {
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = true;
    plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  }
};
constexpr PlainKeyTable kPlainKey;

}  // namespace

void Writer::Newline() { out_.append(breaks_.data(), BreakLength(breaks_, options_, depth_)); }

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  MaybeDrain();
  if (need_comma_) out_.push_back(',');
  if (options_.indented && depth_ > 0) Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  ++depth_;
  need_comma_ = false;
}

void Writer::EndObject() {
  --depth_;
  if (options_.indented && need_comma_) Newline();
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  ++depth_;
  need_comma_ = false;
}

void Writer::EndArray() {
  --depth_;
  if (options_.indented && need_comma_) Newline();
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  // A plain key's comma, line break, quoted key and colon in one write,
  // checked as it is copied: appended a piece at a time, a key cost several
  // times its bytes.
  MaybeDrain();
  const bool comma = need_comma_;
  const bool indented = options_.indented;
  const size_t brk = indented ? BreakLength(breaks_, options_, depth_) : 0;
  const size_t at = out_.size();
  const size_t end = at + (comma ? 1 : 0) + brk + key.size() + (indented ? 4 : 3);
  out_.resize_and_overwrite(end, [&](char* p, size_t) {
    char* q = p + at;
    if (comma) *q++ = ',';
    if (brk != 0) {
      std::memcpy(q, breaks_.data(), brk);
      q += brk;
    }
    *q++ = '"';
    for (const char c : key) {
      if (!kPlainKey.plain[static_cast<unsigned char>(c)]) return at;
      *q++ = c;
    }
    *q++ = '"';
    *q++ = ':';
    if (indented) *q = ' ';
    return end;
  });
  if (out_.size() == at) {
    if (comma) out_.push_back(',');
    if (indented) Newline();
    AppendString(out_, key, options_.escape_html);
    out_.append(indented ? ": " : ":");
  }
  after_key_ = true;
  need_comma_ = false;
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  BeforeValue();
  AppendInteger(out_, v, false);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendInteger(out_, v, false);
  need_comma_ = true;
}

void Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    Fail(Unsupported(v));
    out_.append("null");
  }
  need_comma_ = true;
}

void Writer::Float(float v) {
  BeforeValue();
  if (!AppendFloat(out_, v)) {
    Fail(Unsupported(v));
    out_.append("null");
  }
  need_comma_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, options_.escape_html);
  need_comma_ = true;
}

void Writer::QuotedInt(int64_t v) {
  BeforeValue();
  AppendInteger(out_, v, true);
  need_comma_ = true;
}

void Writer::QuotedUint(uint64_t v) {
  BeforeValue();
  AppendInteger(out_, v, true);
  need_comma_ = true;
}

void Writer::QuotedDouble(double v) {
  BeforeValue();
  out_.push_back('"');
  if (!AppendDouble(out_, v)) Fail(Unsupported(v));
  out_.push_back('"');
  need_comma_ = true;
}

void Writer::QuotedBool(bool b) {
  BeforeValue();
  out_.append(b ? "\"true\"" : "\"false\"");
  need_comma_ = true;
}

void Writer::QuotedString(std::string_view s) {
  BeforeValue();
  // Go escapes the inner literal with the writer's HTML rule and the outer
  // one without it.
  std::string inner;
  AppendString(inner, s, options_.escape_html);
  AppendString(out_, inner, false);
  need_comma_ = true;
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  const size_t mark = out_.size();
  Status s;
  if (options_.indented) {
    std::string compact;
    s = internal::Scan(json, &compact, options_.escape_html);
    if (s) internal::IndentCompact(out_, compact, options_.prefix, options_.indent, depth_);
  } else {
    s = internal::Scan(json, &out_, options_.escape_html);
  }
  if (!s) {
    out_.resize(mark);
    out_.append("null");
    Fail(Wrap(std::move(s).error(), "json: error calling MarshalJSON for type json.RawMessage"));
  }
  need_comma_ = true;
}

void Writer::RawTrusted(std::string_view json) {
  BeforeValue();
  if (options_.indented) {
    internal::IndentCompact(out_, json, options_.prefix, options_.indent, depth_);
  } else {
    out_.append(json);
  }
  need_comma_ = true;
}

void Writer::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

Status Writer::status() const {
  if (error_) return kesh::Fail(*error_);
  return Ok();
}

}  // namespace kesh::json
