/*
 * Pure text helpers for logins, repository remotes and sentences; each returns a new string or
 * list and leaves its input alone.
 */
#include "teamsvc/words.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace kesh::teamsvc {

std::string FoldLogin(std::string_view login) { return ToLower(TrimSpace(login)); }

std::string NormalizeRemote(std::string_view remote) {
  std::string_view s = TrimSpace(remote);
  // Must come before the ".git" test, which would miss "App.git/".
  if (s.ends_with('/')) s.remove_suffix(1);
  s = TrimPrefix(s, "https://");
  s = TrimPrefix(s, "http://");
  s = TrimPrefix(s, "ssh://");
  std::string out(s);
  // Drops a user part such as "git@", but only when it contains "git".
  if (const size_t at = out.find('@'); at != std::string::npos && out.substr(0, at).find("git") != std::string::npos)
    out.erase(0, at + 1);
  if (const size_t colon = out.find(':'); colon != std::string::npos) out[colon] = '/';
  if (out.ends_with(".git")) out.resize(out.size() - 4);
  const size_t slash = out.find('/');
  if (slash == std::string::npos) return out;
  // Only the host is lowercased; the path keeps its case.
  return ToLower(std::string_view(out).substr(0, slash)) + out.substr(slash);
}

// The part before the last: "github.com/Acme/App" gives "Acme", and a text without a slash gives
// "".
std::string AccountOf(std::string_view remote) {
  const std::vector<std::string> parts = Split(remote, "/");
  if (parts.size() < 2) return "";
  return parts[parts.size() - 2];
}

// Three texts give "a, b and c", two give "a and b".
std::string EnglishList(const std::vector<std::string>& texts) {
  if (texts.empty()) return "";
  if (texts.size() == 1) return texts[0];
  std::string out;
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out + " and " + texts.back();
}

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::vector<std::string> SortedCopy(const std::vector<std::string>& texts) {
  std::vector<std::string> out = texts;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kesh::teamsvc
