/*
 * Turns a path into one shell word and back again. Both directions use the same spelling of a
 * quote inside quotes, so the reader can take apart what the writer produced.
 */
#include "integrate/shell.h"

namespace kesh::integrate {

namespace {

constexpr std::string_view kQuoteInQuotes = "'\\''";

bool IsSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./@%+=:,-").find(c) != std::string_view::npos;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  bool safe = !s.empty();
  for (char c : s) safe = safe && IsSafe(c);
  if (safe) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out.append(kQuoteInQuotes);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Unquoted ShellUnquote(std::string_view s) {
  Unquoted out;
  if (!s.empty() && s.front() == '\'') {
    // The size is checked because in a lone quote the first and last character are the same one,
    // which would pass as a closed word.
    if (s.size() < 2 || s.back() != '\'') return {};
    std::string_view inner = s.substr(1, s.size() - 2);
    for (size_t i = 0; i < inner.size();) {
      if (inner[i] != '\'') {
        out.text.push_back(inner[i++]);
      } else if (inner.substr(i, kQuoteInQuotes.size()) == kQuoteInQuotes) {
        out.text.push_back('\'');
        i += kQuoteInQuotes.size();
      } else {
        return {};
      }
    }
  } else {
    if (s.find_first_of(" \t\"'$`\\") != std::string_view::npos) return {};
    out.text = std::string(s);
  }
  out.absolute = !out.text.empty() && out.text.front() == '/';
  return out;
}

}  // namespace kesh::integrate
