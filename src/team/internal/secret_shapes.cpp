#include "team/internal/secret_shapes.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/text/base64url.h"
#include "base/text/crc32.h"
#include "base/utf8.h"

namespace kesh::team::internal {
namespace {

// What kinds of character a word holds. Hyphens, underscores and full
// stops join words ("re-enable", "x86_64", "v1.2") and count as no kind.
struct kinds {
  bool lower = false, upper = false, digit = false, sign = false;
  int count() const { return lower + upper + digit + sign; }
};
kinds kindsOf(std::string_view s) {
  kinds k;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') {
      k.lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      k.upper = true;
    } else if (c >= '0' && c <= '9') {
      k.digit = true;
    } else if (c != '-' && c != '_' && c != '.') {
      k.sign = true;
    }
  }
  return k;
}

// One part of a word as people write one: a word ("rotation", "Rotation",
// "HTTP", "TypeScript"), a number, or letters and a short number ("OAuth2",
// "IPv6", "v2", "2FA"), perhaps a few letters more ("e2e", "h2c").
bool wordlikePart(std::string_view p) {
  if (p.empty()) return true;
  size_t i = 0;
  while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
  if (i == p.size()) return true;  // a number
  if (i > 2) return false;         // "3D", "2FA" but not "1234abc"
  size_t letters_at = i;
  bool upper_after_lower = false, seen_lower = false;
  int case_changes = 0;
  for (; i < p.size() && ((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z')); ++i) {
    const bool up = p[i] >= 'A' && p[i] <= 'Z';
    if (up && seen_lower) upper_after_lower = true;
    if (i > letters_at && up != (p[i - 1] >= 'A' && p[i - 1] <= 'Z')) ++case_changes;
    seen_lower = seen_lower || !up;
  }
  if (i == letters_at) return false;
  // "TypeScript", "PostgreSQL", "GitHub" change case a few times; a random
  // run of letters many times.
  if (upper_after_lower && case_changes > 4) return false;
  size_t digits = 0;
  while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
  if (digits > 2) return false;
  if (i == p.size()) return true;
  // One more run of letters after the number: "e2e", "x86", "h2c".
  size_t more = 0;
  while (i < p.size() && p[i] >= 'a' && p[i] <= 'z') ++i, ++more;
  return i == p.size() && more <= 3 && digits <= 2;
}

// Whether a word is made of such parts joined by - _ . / (a name, a
// version, a slug), rather than the run of mixed characters a key is.
bool wordlike(std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-' || s[i] == '_' || s[i] == '.' || s[i] == '/') {
      if (!wordlikePart(s.substr(from, i - from))) return false;
      from = i + 1;
    }
  }
  return true;
}

// At least two kinds of letter and digit, and not made of words.
bool varied(std::string_view s) {
  const kinds k = kindsOf(s);
  return k.lower + k.upper + k.digit >= 2 && !wordlike(s);
}

bool versionLike(std::string_view s) {
  static const RE2* re = new RE2(R"re((?i)v?[0-9]+(?:\.[0-9]+)+[a-z0-9-]*|v[0-9]+)re");
  return RE2::FullMatch(s, *re);
}

// Standard base64 (padding optional) to bytes.
std::optional<std::string> base64Bytes(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string url(s);
  for (char& c : url) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (c == '-' || c == '_') {
      return std::nullopt;
    }
  }
  return Base64URLDecode(url);
}

// Text a person could have written: UTF-8 without control characters.
bool printable(std::string_view b) {
  for (char c : b) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return ValidUTF8(b);
}

// The documented Basic form: base64 of "user:password".
bool userAndPassword(std::string_view, std::span<const std::string_view> g) {
  const std::optional<std::string> b = base64Bytes(g[1]);
  return b && b->size() >= 3 && printable(*b) && b->find(':') != std::string::npos;
}

// Forty characters of base64 from random bytes: both cases and a digit or
// sign, and not the base64 of words.
bool randomBase64(std::string_view, std::span<const std::string_view> g) {
  const std::string_view s = g[1];
  const kinds k = kindsOf(s);
  if (!k.lower || !k.upper || !(k.digit || k.sign)) return false;
  const std::optional<std::string> b = base64Bytes(s);
  return !b || !printable(*b);
}

bool variedGroup(std::string_view, std::span<const std::string_view> g) { return varied(g[1]); }

// GitHub's and npm's tokens end in six base62 characters holding the CRC32
// of the thirty before them, zero-padded. Both orders of the alphabet are
// taken: the check only ever adds a withheld match.
bool checksumHolds(std::string_view, std::span<const std::string_view> g) {
  const std::string_view body = g[1];
  if (body.size() != 36) return false;
  const uint32_t crc = Crc32(body.substr(0, 30));
  for (std::string_view alphabet : {std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                                    std::string_view("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")}) {
    char digits[6];
    uint64_t n = crc;
    for (int i = 5; i >= 0; --i) {
      digits[i] = alphabet[n % 62];
      n /= 62;
    }
    if (body.substr(30) == std::string_view(digits, 6)) return true;
  }
  return false;
}

// A value written where code or configuration sets it: long enough, and a
// digit or sign beside letters (or a long run of mixed case, or a long
// number), not a version, not a placeholder.
// A variable, a template, a mask, a repeated character or a word that
// stands for no value.
bool placeholder(std::string_view v) {
  if (v.empty() || v[0] == '$' || v[0] == '%' || v[0] == '*' || v[0] == '<' || v[0] == '{') return true;
  if (v.find_first_not_of(v[0]) == std::string_view::npos) return true;  // "xxxxxx"
  for (std::string_view word : {"null", "none", "true", "false", "redacted", "withheld", "[withheld]", "hidden"})
    if (EqualFold(v, word)) return true;
  return false;
}

bool strongValue(std::string_view v) {
  if (v.size() < 6 || versionLike(v) || placeholder(v)) return false;
  const kinds k = kindsOf(v);
  const bool letters = k.lower || k.upper;
  if (!k.digit && !k.sign) return v.size() >= 16 && k.lower && k.upper && !wordlike(v);
  if (!letters && !k.sign) return v.size() >= 8 && v.find_first_not_of("0123456789") == std::string_view::npos;
  return true;
}

// A value after "name: " in prose ("Token: v2 migration plan"): it must
// look like a key by itself.
bool weakValue(std::string_view v) {
  if (v.size() < 10 || !strongValue(v) || wordlike(v)) return false;
  const kinds k = kindsOf(v);
  return k.count() >= 3 || (v.size() >= 16 && (k.lower || k.upper) && k.digit);
}

// name (1), the name's closing quote (2), = or : (3), the value's opening
// quote (4), the value (5).
bool assignmentHolds(std::string_view, std::span<const std::string_view> g) {
  std::string_view name = g[1], value = g[5];
  while (!value.empty() && (value.back() == '.' || value.back() == ',' || value.back() == ':')) value.remove_suffix(1);
  const std::string lower = ToLower(name);
  const bool password = lower.find("passw") != std::string::npos;
  // A password set in code or configuration is one whatever it looks like:
  // prose never writes "password=letmein".
  if (password && (g[3] == "=" || !g[4].empty())) return value.size() >= 4 && !placeholder(value);
  const bool upper_name = lower != name && name.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
  const bool strong = g[3] == "=" || !g[2].empty() || !g[4].empty() ||
                      name.find_first_of("_.-") != std::string_view::npos || upper_name || password;
  return strong ? strongValue(value) : weakValue(value);
}

// Authorization: [scheme] credential (1: the scheme and its space, 2: the
// credential).
bool headerHolds(std::string_view, std::span<const std::string_view> g) {
  // After a scheme, whatever of eight characters or more follows is the
  // credential; without one, the value must look like a key.
  return !TrimSpace(g[1]).empty() || strongValue(g[2]);
}

// The rows. A leading (?:^|[^A-Za-z0-9]) keeps a prefix from matching
// inside a longer word ("xghp_…", "ask-…"); an underscore before it still
// counts as a break ("fix_ghp_…").
constexpr secretShape kShapes[] = {
    // GitHub's tokens are 36 base62 characters after the prefix today and
    // may grow to 255 characters in all.
    {"github token", R"re((?:^|[^A-Za-z0-9])gh[pousr]_[A-Za-z0-9]{36,251}(?:[^A-Za-z0-9]|$))re"},
    {"github token by its checksum", R"re(gh[pousr]_([A-Za-z0-9]{36}))re", checksumHolds},
    {"github fine-grained token", R"re((?:^|[^A-Za-z0-9])github_pat_[A-Za-z0-9_]{22,})re"},
    {"gitlab token",
     R"re((?:^|[^A-Za-z0-9])(?:gl(?:pat|dt|rt|ptt|cbt|imt|oas|soat|ffct|ft|agent)-|GR1348941)[A-Za-z0-9_.-]{20,})re"},
    {"slack token", R"re((?:^|[^A-Za-z0-9])(?:xox[a-z](?:\.xox[a-z])?-[A-Za-z0-9-]{10,}|xapp-[0-9]+-[A-Za-z0-9-]{10,}))re"},
    {"slack webhook", R"re(hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/-]{16,})re"},
    {"stripe key", R"re((?:^|[^A-Za-z0-9])(?:(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}|whsec_[A-Za-z0-9]{24,}))re"},
    {"google key", R"re(AIza[A-Za-z0-9_-]{35}|GOCSPX-[A-Za-z0-9_-]{24,}|(?:^|[^A-Za-z0-9])ya29\.[A-Za-z0-9_-]{20,})re"},
    {"aws access key id", R"re((?:^|[^A-Za-z0-9])(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}(?:[^A-Za-z0-9]|$))re"},
    {"aws secret under its name",
     R"re((?i:aws[A-Za-z0-9_.-]*secret[A-Za-z0-9_.-]*)["']?\s*[:=]\s*["']?[A-Za-z0-9/+]{40})re"},
    {"aws secret access key", R"re((?:^|[^A-Za-z0-9/+=])([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|$))re", randomBase64},
    {"azure account key", R"re((?i:AccountKey|SharedAccessKey|SharedSecret)\s*=\s*[A-Za-z0-9+/]{20,}={0,2})re"},
    {"azure shared access signature",
     R"re([?&;](?i:sig)=[A-Za-z0-9%+/=]{16,}|(?i:SharedAccessSignature)\s*=\s*[^\s;]{16,})re"},
    {"hugging face token", R"re((?:^|[^A-Za-z0-9])(?:hf|api_org)_([A-Za-z0-9]{30,}))re", variedGroup},
    {"anthropic key", R"re((?:^|[^A-Za-z0-9])sk-ant-[a-z]+[0-9]{2}-[A-Za-z0-9_-]{20,})re"},
    // The project, service-account and admin prefixes are the provider's own;
    // a bare "sk-" is common enough in prose to ask for a key's mixed run.
    {"openai key", R"re((?:^|[^A-Za-z0-9])sk-(?:proj|svcacct|admin|None)-[A-Za-z0-9_-]{20,})re"},
    {"openai key, older form", R"re((?:^|[^A-Za-z0-9])sk-([A-Za-z0-9_-]{20,}))re", variedGroup},
    {"sendgrid key", R"re((?:^|[^A-Za-z0-9])SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})re"},
    {"twilio api key", R"re((?:^|[^A-Za-z0-9])SK[0-9a-fA-F]{32}(?:[^A-Za-z0-9]|$))re"},
    {"digitalocean token", R"re((?:^|[^A-Za-z0-9])do[por]_v1_[a-f0-9]{64})re"},
    {"npm token", R"re((?:^|[^A-Za-z0-9])npm_[A-Za-z0-9]{36}(?:[^A-Za-z0-9]|$))re"},
    {"npm token by its checksum", R"re(npm_([A-Za-z0-9]{36}))re", checksumHolds},
    {"pypi token", R"re((?:^|[^A-Za-z0-9])pypi-[A-Za-z0-9_-]{50,})re"},
    {"json web token", R"re(eyJ[A-Za-z0-9_-]{5,}\.eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{10,})re"},
    // Line breaks or any white space between the words: a block pasted
    // split over lines is one too.
    {"private key block",
     R"re(-{2,}\s*BEGIN\s+(?:[A-Z0-9]+\s+)*PRIVATE\s+KEY(?:\s+BLOCK)?\s*-{2,}|PuTTY-User-Key-File-[0-9]+:)re"},
    {"password in a url", R"re([A-Za-z][A-Za-z0-9+.-]*://[^\s/?#@:]*:[^\s/?#@]+@)re"},
    {"authorization header",
     R"re((?i:(?:^|[^A-Za-z0-9-])(?:proxy-)?authorization)["']?\s*[:=]\s*["']?((?i:bearer|basic|token|digest|negotiate|apikey|key)\s+)?([A-Za-z0-9._~+/=-]{8,}))re",
     headerHolds},
    {"bearer credential", R"re((?i:(?:^|[^A-Za-z0-9])bearer)\s+([A-Za-z0-9._~+/-]{16,}=*))re", variedGroup},
    {"basic credential", R"re((?i:(?:^|[^A-Za-z0-9])basic)\s+([A-Za-z0-9+/]{8,}={0,2})(?:[^A-Za-z0-9+/=]|$))re",
     userAndPassword},
    {"secret assignment",
     R"re((?i)(?:^|[^A-Za-z0-9])((?:[A-Za-z0-9]+[_.-])*(?:password|passwd|secret|token|api[ _-]?key|apikey|access[ _-]?key|private[ _-]?key|client[ _-]?secret|account[ _-]?key|sig)(?:[ _-]?(?:key|value))?)(["']?)\s*(=|:)\s*(["']?)([^\s"'`,;&<>(){}\[\]]*))re",
     assignmentHolds},
};

struct compiled {
  RE2 any;  // every row at once, to pass a text that holds none quickly
  std::vector<std::unique_ptr<RE2>> rows;
};

std::string anyPattern() {
  std::string p;
  for (const secretShape& s : kShapes) {
    if (!p.empty()) p += '|';
    p += "(?:";
    p += s.pattern;
    p += ')';
  }
  return p;
}

const compiled& table() {
  static const compiled* c = [] {
    auto* t = new compiled{RE2(anyPattern()), {}};
    for (const secretShape& s : kShapes) t->rows.push_back(std::make_unique<RE2>(s.pattern));
    return t;
  }();
  return *c;
}

// Whether some match of row re in v passes the row's check.
bool rowHolds(const secretShape& shape, const RE2& re, std::string_view v) {
  if (shape.holds == nullptr) return RE2::PartialMatch(v, re);
  constexpr int kMostGroups = 8;
  const int n = std::min(kMostGroups, 1 + re.NumberOfCapturingGroups());
  std::array<re2::StringPiece, kMostGroups> sub{};
  std::array<std::string_view, kMostGroups> groups{};
  size_t pos = 0;
  while (pos <= v.size() && re.Match(v, pos, v.size(), RE2::UNANCHORED, sub.data(), n)) {
    for (int i = 0; i < n; ++i) groups[i] = sub[i].data() == nullptr ? std::string_view() : std::string_view(sub[i].data(), sub[i].size());
    if (shape.holds(v, std::span<const std::string_view>(groups.data(), n))) return true;
    // A later match may begin inside this one.
    pos = static_cast<size_t>(sub[0].data() - v.data()) + 1;
  }
  return false;
}

}  // namespace

std::span<const secretShape> SecretShapes() { return kShapes; }

std::string WithoutFormatChars(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      out.push_back(v[i++]);
      continue;
    }
    const DecodedRune r = DecodeRune(v.substr(i));
    if (!(r.size > 1 && IsFormatChar(r.rune))) out.append(v.substr(i, static_cast<size_t>(r.size)));
    i += static_cast<size_t>(r.size);
  }
  return out;
}

std::string_view SecretShapeIn(std::string_view v) {
  bool ascii = true;
  for (char c : v) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string dropped;
  if (!ascii) {
    dropped = WithoutFormatChars(v);
    v = dropped;
  }
  const compiled& t = table();
  // Should the joined pattern not compile, every row is tried on its own
  // rather than every text passing.
  if (t.any.ok() && !RE2::PartialMatch(v, t.any)) return {};
  for (size_t i = 0; i < std::size(kShapes); ++i)
    if (rowHolds(kShapes[i], *t.rows[i], v)) return kShapes[i].name;
  return {};
}

}  // namespace kesh::team::internal
