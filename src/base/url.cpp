/*
 * Splits absolute URLs and converts text to and from its percent-escaped form for paths, queries
 * and form bodies. ParseURL narrows one view of the input step by step, copies the pieces into a
 * ParsedURL and gives up on the whole URL at the first broken rule. The public escape functions
 * are thin wrappers over two shared loops that take a mode, and EncodeForm and ParseQuery build on
 * the query variants. Nothing is kept between calls, and malformed input comes back as an empty
 * optional.
 */
#include "base/url.h"

#include <algorithm>

namespace kesh {
namespace {

std::string urlLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int urlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops with false at the first bad escape and leaves in out what was decoded so far; ParseURL
// then drops its whole result. Decoding is a single pass, so "%2541" gives "%41", not "A".
bool urlUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: for "%4", i + 2 equals the size, so it is refused before s[i
    // + 2] is read.
    if (i + 2 >= s.size()) return false;
    const int hi = urlHexValue(s[i + 1]);
    const int lo = urlHexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Go refuses a host whose text after its last colon (outside an IPv6
// bracket) is not empty or all digits.
bool urlValidPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  // In "[::1]" the last colon sits before the "]" and belongs to the address, so there is no port
  // to check. In "[::1]:80" the colon comes after it and "80" is checked.
  if (const size_t bracket = host.rfind(']'); bracket != std::string_view::npos && bracket > colon)
    return true;
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters. The check runs before any cutting, so a tab in the fragment refuses
    // the URL too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first because it may hold a "?" of its own. With both tails gone, a colon,
  // slash or "@" inside them cannot be taken for a delimiter below.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && (digit || c == '+' || c == '-' || c == '.')))) return std::nullopt;
  }
  ParsedURL u;
  u.scheme = urlLowerASCII(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  u.authority = std::string(authority);
  std::string_view host = authority;
  // The last "@" ends the user-info, so "a@b@host" gives "host". Cutting before the port check
  // keeps the colon of "me:pw@host" from being read as the start of a port.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    host = authority.substr(at + 1);
  }
  if (!urlValidPort(host)) return std::nullopt;
  u.host = std::string(host);
  const std::string_view raw_path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!urlUnescape(raw_path, u.path)) return std::nullopt;
  return u;
}

namespace {

enum class EscapeMode { kPathSegment, kQueryComponent };

// Whether c is escaped, in the two modes used here: letters, digits and
// -_.~ never are.
bool urlShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      // In a path segment only four of these are escaped, so "x:y@z$&+=" stays as it is; in a
      // query component the whole group is escaped.
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string urlEscape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Must come before urlShouldEscape, which would turn the blank into "%20". A real "+" becomes
    // "%2B" in this mode, so the two stay distinct when decoded.
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out += '+';
    } else if (urlShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> urlUnescapeMode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = urlHexValue(s[i + 1]);
      const int lo = urlHexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return urlEscape(s, EscapeMode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return urlEscape(s, EscapeMode::kQueryComponent); }
std::optional<std::string> PathUnescape(std::string_view s) { return urlUnescapeMode(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return urlUnescapeMode(s, true); }

std::string EncodeForm(const QueryParams& params) {
  // Sorts pointers to spare copying the strings; they point into params and are used only during
  // this call. Keys are compared unescaped, byte by byte.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(params.size());
  for (const auto& p : params) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

std::optional<QueryParams> ParseQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before the checks below, so that the continue for an empty pair, as in "c&&d",
    // still makes progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looks at the raw text: a literal ";" is refused, while "%3B" passes and decodes to ";".
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    // Only the first "=" splits, so "a=b=c" has the value "b=c".
    const size_t eq = pair.find('=');
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace kesh
