#include "base/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/internal/unicode_tables.h"
#include "base/utf8.h"

namespace kesh {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

template <class R>
bool InRanges(const R* table, size_t len, uint32_t r) {
  const R* end = table + len;
  const R* it = std::upper_bound(table, end, r, [](uint32_t v, const R& x) { return v < x.lo; });
  if (it == table) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kLowerHex[(v >> s) & 0xF]);
}

// A rune as Quote escapes it, for a valid rune (or one out of range).
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    if (!ValidRune(r)) r = kRuneError;
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back(quote);
  size_t run = 0;  // s[run, i) is copied verbatim when the next escape comes
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7F && c != static_cast<unsigned char>(quote) && c != '\\') {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendEscapedRune(out, c, quote, ascii_only);
      run = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1) {  // invalid byte
      out.append(s.data() + run, i - run);
      out += "\\x";
      AppendHex(out, c, 2);
      run = ++i;
      continue;
    }
    if (!ascii_only && IsPrint(d.rune)) {
      i += d.size;
      continue;
    }
    out.append(s.data() + run, i - run);
    AppendEscapedRune(out, d.rune, quote, ascii_only);
    i += d.size;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back(quote);
}

// A parser's error text: strconv.<fn>: parsing "<num>": <err>.
Error NumError(std::string_view fn, std::string_view num, const Sentinel& err) {
  std::string text = "strconv.";
  text += fn;
  text += ": parsing ";
  AppendQuote(text, num);
  text += ": ";
  text += err.text;
  return Error(err.code, std::move(text)).WithSentinel(err);
}

Error NumErrorText(std::string_view fn, std::string_view num, std::string_view what) {
  std::string text = "strconv.";
  text += fn;
  text += ": parsing ";
  AppendQuote(text, num);
  text += ": ";
  text += what;
  return Error(Code::kInvalidArgument, std::move(text));
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Decimal digits of a finite value: d[0..nd) with the point after dp digits.
struct Digits {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Parses std::to_chars scientific output ("-1.2345e+06") into digits.
void ScientificDigits(const char* p, const char* end, Digits* out) {
  if (p < end && *p == '-') ++p;
  out->nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') out->d[out->nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // Trailing zeros carry nothing (the decimal form keeps none).
  while (out->nd > 0 && out->d[out->nd - 1] == '0') --out->nd;
  out->dp = out->nd == 0 ? 0 : exp + 1;
}

void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(d.nd == 0 ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, m);
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1) return r != 0xAD;
    return false;
  }
  if (r <= 0xFFFF) return InRanges(internal::kPrint16, internal::kPrint16Len, r);
  return InRanges(internal::kPrint32, internal::kPrint32Len, r);
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', false); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', true);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  if (!ValidRune(r)) r = kRuneError;
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One (possibly escaped) character from the front of s.
// Appends it to out; false on bad syntax.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    DecodedRune d = DecodeRune(s);
    AppendRune(out, d.rune);  // an invalid byte reads as U+FFFD, as in Go
    s.remove_prefix(d.size);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        v = v << 4 | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendRune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = v << 3 | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out.push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view in) {
  auto syntax = [] { return Fail(Error(kErrSyntax)); };
  if (in.size() < 2) return syntax();
  char quote = in[0];
  if (quote != in.back()) return syntax();
  std::string_view s = in.substr(1, in.size() - 2);
  std::string out;
  if (quote == '`') {
    if (s.find('`') != std::string_view::npos) return syntax();
    for (char c : s)
      if (c != '\r') out.push_back(c);
    return out;
  }
  if (quote != '"' && quote != '\'') return syntax();
  if (s.find('\n') != std::string_view::npos) return syntax();
  if (quote == '"' && s.find('\\') == std::string_view::npos &&
      s.find('"') == std::string_view::npos && ValidUTF8(s)) {
    return std::string(s);
  }
  while (!s.empty()) {
    if (!UnquoteChar(s, quote, out)) return syntax();
    if (quote == '\'' && !s.empty()) return syntax();
  }
  if (quote == '\'' && out.empty()) return syntax();
  return out;
}

void AppendFloat(std::string& out, double f, char fmt, int prec, int bitsize) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  const bool neg = std::signbit(f);
  const bool f32 = bitsize == 32;
  if (f32) f = static_cast<float>(f);
  char buf[800];
  if ((fmt == 'e' || fmt == 'E' || fmt == 'f') && prec >= 0) {
    // printf rules, which the fixed-precision forms share exactly.
    auto form = fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific;
    if (prec > 700) prec = 700;
    auto r = std::to_chars(buf, buf + sizeof(buf), f, form, prec);
    if (fmt == 'E')
      for (char* p = buf; p < r.ptr; ++p)
        if (*p == 'e') *p = 'E';
    out.append(buf, r.ptr);
    return;
  }
  Digits d;
  std::to_chars_result r;
  bool shortest = prec < 0;
  if (shortest) {
    r = f32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(f),
                            std::chars_format::scientific)
            : std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  } else {
    // 'g' with a precision: that many significant digits.
    if (prec == 0) prec = 1;
    if (prec > 700) prec = 700;
    r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific, prec - 1);
  }
  ScientificDigits(buf, r.ptr, &d);
  char lower = static_cast<char>(fmt | 0x20);
  char echar = fmt == 'G' || fmt == 'E' ? 'E' : 'e';
  if (lower == 'e') {
    FmtE(out, neg, d, std::max(d.nd - 1, 0), echar);
    return;
  }
  if (lower == 'f') {
    FmtF(out, neg, d, std::max(d.nd - d.dp, 0));
    return;
  }
  if (lower == 'g') {
    if (shortest) prec = d.nd;
    int eprec = prec;
    if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
    if (shortest) eprec = 6;
    int exp = d.dp - 1;
    if (exp < -4 || exp >= eprec) {
      if (prec > d.nd) prec = d.nd;
      FmtE(out, neg, d, prec - 1, echar);
      return;
    }
    if (prec > d.dp) prec = d.nd;
    FmtF(out, neg, d, std::max(prec - d.dp, 0));
    return;
  }
  // Go writes an unknown format as '%' followed by the verb.
  out.push_back('%');
  out.push_back(fmt);
}

std::string FormatFloat(double f, char fmt, int prec, int bitsize) {
  std::string out;
  AppendFloat(out, f, fmt, prec, bitsize);
  return out;
}

namespace {

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 'a' - 'A');
    if (c != prefix[i]) return i;
  }
  return n;
}

// The length of an inf/infinity/nan literal at s, else 0.
size_t SpecialLen(std::string_view s, double* v) {
  if (s.empty()) return 0;
  size_t nsign = 0;
  double sign = 1;
  std::string_view t = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    t = s.substr(1);
  } else if (s[0] == 'n' || s[0] == 'N') {
    if (CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      *v = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  } else if (s[0] != 'i' && s[0] != 'I') {
    return 0;
  }
  size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    *v = sign * std::numeric_limits<double>::infinity();
    return nsign + n;
  }
  return 0;
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bitsize) {
  constexpr std::string_view kFn = "ParseFloat";
  double special = 0;
  if (size_t n = SpecialLen(s, &special); n) {
    if (n != s.size()) return Fail(NumError(kFn, s, kErrSyntax));
    return bitsize == 32 ? static_cast<double>(static_cast<float>(special)) : special;
  }
  // The grammar: sign, digits with underscores, a dot, digits, an exponent.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  std::string clean;  // digits and point without underscores
  clean.reserve(s.size());
  int lead_pos = 0;         // digits seen before the point
  int first_nonzero = -1;   // index (in digits) of the first non-zero digit
  int digit_count = 0;
  int dot_at = -1;          // digit count when the point came
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      dot_at = digit_count;
      clean.push_back('.');
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    if (c != '0' && first_nonzero < 0) first_nonzero = digit_count;
    ++digit_count;
    clean.push_back(c);
  }
  lead_pos = dot_at < 0 ? digit_count : dot_at;
  if (!saw_digits) return Fail(NumError(kFn, s, kErrSyntax));
  long exp = 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean.push_back(exp_char);
    ++i;
    if (i >= s.size()) return Fail(NumError(kFn, s, kErrSyntax));
    bool eneg = false;
    if (s[i] == '+' || s[i] == '-') {
      eneg = s[i] == '-';
      clean.push_back(s[i]);
      ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return Fail(NumError(kFn, s, kErrSyntax));
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(s[i]);
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    if (eneg) exp = -exp;
  } else if (hex) {
    return Fail(NumError(kFn, s, kErrSyntax));
  }
  if (i != s.size()) return Fail(NumError(kFn, s, kErrSyntax));
  if (underscores && !UnderscoreOK(s)) return Fail(NumError(kFn, s, kErrSyntax));

  const char* b = clean.data();
  const char* e = clean.data() + clean.size();
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  double v = 0;
  std::from_chars_result r;
  if (bitsize == 32) {
    float fv = 0;
    r = std::from_chars(b, e, fv, fmt);
    v = fv;
  } else {
    r = std::from_chars(b, e, v, fmt);
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow; which one follows from the magnitude.
    long magnitude = (first_nonzero < 0 ? 0 : lead_pos - first_nonzero) * (hex ? 4 : 1) + exp;
    if (magnitude > 0) {
      return Fail(NumError(kFn, s, kErrRange));
    }
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    return Fail(NumError(kFn, s, kErrSyntax));
  }
  return neg ? -v : v;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitsize) {
  constexpr std::string_view kFn = "ParseUint";
  if (s.empty()) return Fail(NumError(kFn, s, kErrSyntax));
  const bool base0 = base == 0;
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(NumErrorText(kFn, s0, "invalid base " + std::to_string(base)));
  }
  if (bitsize == 0) {
    bitsize = 64;
  } else if (bitsize < 0 || bitsize > 64) {
    return Fail(NumErrorText(kFn, s0, "invalid bit size " + std::to_string(bitsize)));
  }
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t max_val = bitsize == 64 ? std::numeric_limits<uint64_t>::max()
                                         : (uint64_t{1} << bitsize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(NumError(kFn, s0, kErrSyntax));
    }
    if (d >= base) return Fail(NumError(kFn, s0, kErrSyntax));
    if (n >= cutoff) return Fail(NumError(kFn, s0, kErrRange));
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > max_val) return Fail(NumError(kFn, s0, kErrRange));
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(NumError(kFn, s0, kErrSyntax));
  return n;
}

namespace {

Result<int64_t> ParseIntAs(std::string_view fn, std::string_view s, int base, int bitsize) {
  if (s.empty()) return Fail(NumError(fn, s, kErrSyntax));
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = ParseUint(s, base, bitsize);
  bool range = false;
  if (!un) {
    if (!Is(un.error(), kErrRange)) {
      if (Is(un.error(), kErrSyntax)) return Fail(NumError(fn, s0, kErrSyntax));
      // Bad base or bit size: same text with this function's name.
      std::string_view text = un.error().text();
      text.remove_prefix(text.find(": parsing ") + 2);
      text.remove_prefix(text.find("\": ") + 3);
      return Fail(NumErrorText(fn, s0, text));
    }
    range = true;
  }
  if (bitsize == 0) bitsize = 64;
  const uint64_t cutoff = uint64_t{1} << (bitsize - 1);
  if (range) return Fail(NumError(fn, s0, kErrRange));
  if (!neg && *un >= cutoff) return Fail(NumError(fn, s0, kErrRange));
  if (neg && *un > cutoff) return Fail(NumError(fn, s0, kErrRange));
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int base, int bitsize) {
  return ParseIntAs("ParseInt", s, base, bitsize);
}

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 0); }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(NumError("ParseBool", s, kErrSyntax));
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

std::string Itoa(int64_t v) {
  std::string out;
  AppendInt(out, v);
  return out;
}

namespace {

std::string FormatBase(uint64_t v, int base, bool neg) {
  if (base < 2 || base > 36) base = 10;
  char buf[72];
  char* p = buf + sizeof(buf);
  do {
    *--p = kDigits36[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v);
  if (neg) *--p = '-';
  return std::string(p, buf + sizeof(buf));
}

}  // namespace

std::string FormatUint(uint64_t v, int base) { return FormatBase(v, base, false); }

std::string FormatInt(int64_t v, int base) {
  if (v >= 0) return FormatBase(static_cast<uint64_t>(v), base, false);
  return FormatBase(0 - static_cast<uint64_t>(v), base, true);
}

}  // namespace kesh
