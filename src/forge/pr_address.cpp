/*
 * Turns the spellings of a pull request (URL, "#5", bare number) and of a repository (id, git
 * remote) into one form, and answers empty for what does not fit. CanonicalPRURL is the base: it
 * tries a quick scan, then the general parse, and both must give the same text for the same
 * address. PRURLFor and ResolveRef start from a folder instead and reach git and the file system
 * through replaceable function slots.
 */
#include "forge/pr_address.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"
#include "repos/git_queries.h"
#include "repos/keep_out.h"
#include "outputs/state/references.h"

namespace kesh::outputs {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Keeps empty parts: "a//b" gives three and "" gives one, so doubled slashes show up in the
// callers' count or PlainPart checks. The parts are views into s and live no longer than its text.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A name part a REST path can hold: none of the characters that would
// change the request, and not "." or ".." (which would move it).
bool PlainPart(std::string_view s, std::string_view banned) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of(banned) == std::string_view::npos;
}

std::string_view TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kBannedInURL = "%?#\\ ";
constexpr std::string_view kBannedInID = "%?#\\ :";

// The memoised origin of git_queries.h.
std::string RunOriginRemote(const std::string& folder) { return OriginRemote(folder); }

}  // namespace

namespace {

bool PlainURLPartChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The common shape "https://github.com/<owner>/<name>/pull/<digits>" with
// plain parts, answered without the general parse; false sends every other
// spelling (escapes, queries, odd slashes, overflow) to it.
bool CanonicalPRURLQuick(std::string_view s, std::string& out) {
  constexpr std::string_view kPrefix = "https://github.com/";
  if (s.size() <= kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  std::string_view rest = s.substr(kPrefix.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view parts[4];
  for (size_t i = 0; i < 4; ++i) {
    const size_t slash = rest.find('/');
    // The first three parts must be followed by a slash and the fourth must not be, so
    // "o/r/pull/5/files" is left to the general parse.
    if (i < 3 && slash == std::string_view::npos) return false;
    if (i == 3 && slash != std::string_view::npos) return false;
    parts[i] = rest.substr(0, slash);
    if (parts[i].empty()) return false;
    rest = i < 3 ? rest.substr(slash + 1) : std::string_view();
  }
  for (size_t i = 0; i < 2; ++i) {
    if (parts[i] == "." || parts[i] == "..") return false;
    for (char c : parts[i])
      if (!PlainURLPartChar(c)) return false;
  }
  if (parts[2] != "pull") return false;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), n);
  // The whole part must be digits: "5x" stops early, a number over 64 bits reports an error, and 0
  // is refused. "005" passes and is written back as 5.
  if (ec != std::errc() || end != parts[3].data() + parts[3].size() || n == 0) return false;
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  auto [dend, dec] = std::to_chars(digits, digits + sizeof digits, n);
  out.clear();
  // The 7 is the slash between owner and name plus the six characters of "/pull/".
  out.reserve(kPrefix.size() + parts[0].size() + parts[1].size() + 7 + static_cast<size_t>(dend - digits));
  out += kPrefix;
  out += parts[0];
  out += '/';
  out += parts[1];
  // Runs before "/pull/" is added, so it lowers just owner and name: Octo/App becomes octo/app.
  // Addresses can then be compared as plain strings.
  for (size_t i = kPrefix.size(); i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  out += "/pull/";
  out.append(digits, dend);
  return true;
}

}  // namespace

std::string CanonicalPRURL(std::string_view raw) {
  // A miss here is no refusal, it only means the spelling needs the general parse.
  if (std::string quick; CanonicalPRURLQuick(TrimSpace(raw), quick)) return quick;
  const std::optional<ParsedURL> u = ParseURL(TrimSpace(raw));
  if (!u) return {};
  if (u->scheme != "https" || !EqualFoldASCII(u->authority, GitHubHost)) return {};
  const std::vector<std::string_view> parts = SplitSlash(TrimSlashes(u->path));
  if (parts.size() != 4 || parts[2] != "pull") return {};
  if (!PlainPart(parts[0], kBannedInURL) || !PlainPart(parts[1], kBannedInURL)) return {};
  const std::string_view num = parts[3];
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || n == 0) return {};
  return "https://" + std::string(GitHubHost) + "/" + Lower(parts[0]) + "/" + Lower(parts[1]) +
         "/pull/" + std::to_string(n);
}

std::string PRRepositoryID(std::string_view raw) {
  const std::string canon = CanonicalPRURL(raw);
  if (canon.empty()) return {};
  const std::vector<std::string_view> parts =
      SplitSlash(std::string_view(canon).substr(("https://" + std::string(GitHubHost) + "/").size()));
  return "remote:" + std::string(GitHubHost) + "/" + std::string(parts[0]) + "/" +
         std::string(parts[1]);
}

GitHubRepo GitHubRepository(std::string_view id) {
  const std::string prefix = "remote:" + std::string(GitHubHost) + "/";
  if (!id.starts_with(prefix)) return {};
  const std::vector<std::string_view> parts = SplitSlash(id.substr(prefix.size()));
  // Exactly owner and name: a longer path or an empty part gives the default GitHubRepo. The case
  // of the letters is kept as given.
  if (parts.size() != 2 || !PlainPart(parts[0], kBannedInID) || !PlainPart(parts[1], kBannedInID)) {
    return {};
  }
  return {std::string(parts[0]), std::string(parts[1]), true};
}

// Accepts "5", "#5" and "# 5". The digits stay text, so leading zeros are kept and length does not
// matter.
std::string BarePRNumber(std::string_view ref) {
  std::string_view s = TrimSpace(ref);
  if (s.starts_with('#')) s = TrimSpace(s.substr(1));
  if (s.empty()) return {};
  for (char c : s) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(s);
}

std::string PRNumberOfURL(std::string_view ref) {
  std::string_view s = TrimSpace(ref);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (!s.starts_with("http://") && !s.starts_with("https://")) return {};
  return BarePRNumber(s.substr(s.rfind('/') + 1));
}

std::string GitHubSlug(std::string_view remote) {
  if (remote.size() > 3 && remote.ends_with(".git")) remote.remove_suffix(4);
  const std::string host(GitHubHost);
  for (const std::string& prefix : {"git@" + host + ":", "https://" + host + "/",
                                    "ssh://git@" + host + "/"}) {
    if (remote.starts_with(prefix)) return std::string(remote.substr(prefix.size()));
  }
  return {};
}

// Returns the slot itself by reference, so assigning to it changes what PRURLFor calls from then
// on.
OriginRemoteFn& OriginRemote() {
  static OriginRemoteFn fn = RunOriginRemote;
  return fn;
}

StatFileFn& StatFile() {
  static StatFileFn fn = [](const std::string& p) { return fs::Real().Stat(p); };
  return fn;
}

std::string PRURLFor(const std::string& folder, std::string_view ref) {
  const std::string n = BarePRNumber(ref);
  if (folder.empty() || n.empty()) return {};
  const std::string slug = GitHubSlug(OriginRemote()(folder));
  // An origin on another host, or none, has no slug and so no address.
  if (slug.empty()) return {};
  return "https://" + std::string(GitHubHost) + "/" + slug + "/pull/" + n;
}

std::string ResolveRef(const std::string& folder, std::string_view ref) {
  const std::string n = BarePRNumber(ref);
  if (!n.empty()) {
    // A file in the folder named like the number wins: "#5" in /w becomes a pull request address
    // only if /w/5 is absent.
    const std::string file = path::Join(folder, n);
    // A kept-out path is not looked at: it counts as absent.
    const bool exists = !KeepOut(file) && StatFile()(file).has_value();
    if (!exists) {
      const std::string url = PRURLFor(folder, ref);
      // With no usable origin the reference falls through to Resolve, like one that is not a
      // number.
      if (!url.empty()) return Normalise(url);
    }
  }
  return Resolve(folder, ref);
}

}  // namespace kesh::outputs
