#include "base/text/outside_text.h"

#include "base/strings.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/text/secret.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace kesh {

namespace {

bool OtAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool OtTokenChar(char c) { return OtAlnum(c) || c == '_' || c == '-'; }
// The characters of a bearer token (RFC 6750's b64token).
bool OtBearerChar(char c) {
  return OtAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}
char OtLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool OtWordAt(std::string_view s, size_t at, std::string_view lower_word) {
  if (at + lower_word.size() > s.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i)
    if (OtLower(s[at + i]) != lower_word[i]) return false;
  return true;
}

struct TokenForm {
  std::string_view prefix;
  size_t min_rest;  // fewer token characters after the prefix is a word, not a token
};
// GitHub's tokens are 36 characters after their prefix or more; the model
// providers' keys are longer still. 20 keeps words like "sk-learn" out.
constexpr std::array<TokenForm, 7> kTokenForms = {{{"github_pat_", 20},
                                                   {"ghp_", 20},
                                                   {"gho_", 20},
                                                   {"ghu_", 20},
                                                   {"ghs_", 20},
                                                   {"ghr_", 20},
                                                   {"sk-", 20}}};

std::string WithoutTokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool cut = false;
    if (i == 0 || !OtTokenChar(s[i - 1])) {
      for (const TokenForm& f : kTokenForms) {
        if (s.substr(i, f.prefix.size()) != f.prefix) continue;
        size_t end = i + f.prefix.size();
        while (end < s.size() && OtTokenChar(s[end])) ++end;
        if (end - i - f.prefix.size() < f.min_rest) continue;
        out += kWithheld;
        i = end;
        cut = true;
        break;
      }
    }
    if (!cut) out.push_back(s[i++]);
  }
  return out;
}

constexpr std::array<std::string_view, 3> kSecretHeaders = {"proxy-authorization", "authorization", "x-api-key"};

// A header's value (after "name:" or "name=", quotes and blanks allowed
// around the separator) to the end of its line or its closing quote.
std::string WithoutHeaderValues(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t name = 0;
    if (i == 0 || !OtTokenChar(s[i - 1]))
      for (std::string_view h : kSecretHeaders)
        if (OtWordAt(s, i, h) && (i + h.size() == s.size() || !OtTokenChar(s[i + h.size()]))) {
          name = h.size();
          break;
        }
    if (name == 0) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + name;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '"' || s[j] == '\'')) ++j;
    if (j >= s.size() || (s[j] != ':' && s[j] != '=')) {
      out.append(s.substr(i, name));
      i += name;
      continue;
    }
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    char quote = 0;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) quote = s[j++];
    size_t end = j;
    while (end < s.size() && s[end] != '\n' && s[end] != '\r' && (quote == 0 || s[end] != quote)) ++end;
    out.append(s.substr(i, j - i));
    if (end > j) out += kWithheld;
    i = end;
  }
  return out;
}

// The token after "Bearer " wherever it stands.
std::string WithoutBearerTokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  constexpr std::string_view kBearer = "bearer";
  while (i < s.size()) {
    if ((i == 0 || !OtTokenChar(s[i - 1])) && OtWordAt(s, i, kBearer)) {
      size_t j = i + kBearer.size();
      size_t blanks = j;
      while (blanks < s.size() && (s[blanks] == ' ' || s[blanks] == '\t')) ++blanks;
      size_t end = blanks;
      while (end < s.size() && OtBearerChar(s[end])) ++end;
      if (blanks > j && end - blanks >= 8) {
        out.append(s.substr(i, blanks - i));
        out += kWithheld;
        i = end;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool OtAuthorityEnd(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '`';
}

// "scheme://user:pass@host" → "scheme://[withheld]@host".
std::string WithoutUserInfo(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t sep = s.find("://", i);
    if (sep == std::string_view::npos || sep == 0 || !OtAlnum(s[sep - 1])) {
      const size_t upto = sep == std::string_view::npos ? s.size() : sep + 3;
      out.append(s.substr(i, upto - i));
      i = upto;
      continue;
    }
    const size_t start = sep + 3;
    size_t end = start;
    size_t at = std::string_view::npos;
    while (end < s.size() && !OtAuthorityEnd(s[end])) {
      if (s[end] == '@') at = end;
      ++end;
    }
    out.append(s.substr(i, start - i));
    if (at != std::string_view::npos && at > start) {
      out += kWithheld;
      out.append(s.substr(at, end - at));
    } else {
      out.append(s.substr(start, end - start));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string WithoutSecrets(std::string_view s) {
  return WithoutUserInfo(WithoutBearerTokens(WithoutHeaderValues(WithoutTokens(s))));
}

std::string OutsideText(std::string_view s, size_t max) {
  std::string clean = WithoutSecrets(s);
  if (clean.size() <= max) return clean;
  constexpr std::string_view kMark = "…";
  if (max < kMark.size() + 1) return {};
  std::string out(CutAtBytes(clean, max - kMark.size()));
  out += kMark;
  return out;
}

std::string VisibleControls(std::string_view s, bool keep_lines) {
  std::string out;
  AppendVisibleControls(out, s, keep_lines);
  return out;
}

bool AppendVisibleControls(std::string& out, std::string_view s, bool keep_lines) {
  out.reserve(out.size() + s.size());
  bool ascii = true;
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII, the usual text, is copied at once.
    size_t j = i;
    // Eight bytes at a time while none is below 0x20 or past 0x7E.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    while (j + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + j, 8);
      const uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
      const uint64_t past = ((w + kOnes) | w) & kHighs;
      if ((below | past) != 0) break;
      j += 8;
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) < 0x7F) ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (keep_lines && (c == '\n' || c == '\t')) {
      out.push_back(s[i++]);
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Format characters (category Cf: the bidi overrides, embeddings and
    // isolates, zero-width characters, the byte-order mark) and the line and
    // paragraph separators change how the rest of a line shows, or hide
    // that two names differ: shown as escapes like the controls.
    const bool control = d.size == 1 || d.rune < 0x20 || d.rune == 0x7F || (d.rune >= 0x80 && d.rune < 0xA0) ||
                         d.rune == 0x2028 || d.rune == 0x2029 || IsFormatChar(d.rune);
    if (!control) {
      out.append(s.substr(i, d.size));
      ascii = ascii && d.size == 1;
      i += d.size;
      continue;
    }
    // Quote's escape of the rune (or the invalid byte), without its quotes.
    const std::string q = Quote(s.substr(i, d.size));
    out.append(q, 1, q.size() - 2);
    for (const char c : q) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    i += d.size;
  }
  return ascii;
}

}  // namespace kesh
