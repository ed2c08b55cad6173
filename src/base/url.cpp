#include "base/url.h"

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

bool urlUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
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
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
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

}  // namespace kesh
