// References and paths in free text.

#include "work/core/refs.h"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "work/core/repository.h"

namespace kesh::work {
namespace {

// The full stop is a reference's trim only: a path keeps its extension's
// neighbour until the line-number suffix is cut.
constexpr std::string_view kRefTrim = "(),;:[]{}<>\"'`.";
// Leaving out the full stop also protects a leading dot, so .github/ci.yml keeps its first
// character.
constexpr std::string_view kPathTrim = "(),;:[]{}<>\"'`";

// Only ASCII digits count, and empty text fails, so a lone "#" is no reference. Numbers stay text
// throughout, so their length cannot overflow anything.
bool refDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool extLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Reads the address from its end: number, kind word, name, owner. For /g/p/-/merge_requests/7 this
// gives number 7, name p and owner g.
std::optional<refAddress> refParts(std::string_view raw) {
  const std::optional<ParsedURL> u = ParseURL(raw);
  if (!u || u->host.empty()) return std::nullopt;
  std::string_view p = u->path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::vector<std::string> segs;
  for (std::string& s : Split(p, "/")) {
    // A lone dash is only a separator in some forges' paths; kept, it would be taken for the
    // repository name.
    if (s != "-") segs.push_back(std::move(s));
  }
  if (segs.size() < 4) return std::nullopt;
  const size_t n = segs.size();
  refAddress a;
  a.number = segs[n - 1];
  // The number has to be the last segment, so an address ending in /pull/12/files is refused.
  if (!refDigits(a.number)) return std::nullopt;
  const std::string& word = segs[n - 2];
  if (word == "pull" || word == "pulls" || word == "merge_requests") {
    a.kind = "pull_request";
  } else if (word == "issue" || word == "issues") {
    a.kind = "issue";
  } else {
    return std::nullopt;
  }
  a.name = segs[n - 3];
  a.owner = segs[n - 4];
  // A doubled slash can leave an empty segment that still counts towards the four.
  if (a.name.empty() || a.owner.empty()) return std::nullopt;
  a.host = u->host;
  return a;
}

std::optional<Ref> RefFromURL(std::string_view raw) {
  std::optional<refAddress> a = refParts(raw);
  if (!a) return std::nullopt;
  Ref r;
  r.Kind = a->kind;
  // Lower case makes differently cased spellings of one address equal, which the duplicate check
  // in ExtractRefs depends on.
  r.Repo = ToLower(a->host + "/" + a->owner + "/" + a->name);
  r.ID = a->number;
  return r;
}

std::optional<Ref> refFromToken(std::string_view repository, std::string_view token) {
  const std::string_view t = Trim(token, kRefTrim);
  if (t.empty()) return std::nullopt;
  if (Contains(t, "://")) return RefFromURL(t);
  const CutResult cut = Cut(t, "#");
  // The cut is at the first "#", so a second one lands in the digits part and the token is
  // refused.
  if (!cut.found || !refDigits(cut.after)) return std::nullopt;
  Ref r;
  r.Kind = "issue";
  r.ID = std::string(cut.after);
  if (cut.before.empty()) {
    // A bare #12 belongs to the caller's repository, which is used exactly as passed, without
    // lowering its case.
    r.Repo = std::string(repository);
    return r;
  }
  const std::string_view before = cut.before;
  // Exactly one inner slash is required, so o/n passes while n, /n and a/b/c do not. The empty
  // case has returned above, which makes front and back valid here.
  if (Count(before, "/") != 1 || before.front() == '/' || before.back() == '/') return std::nullopt;
  r.Repo = ToLower(before);
  return r;
}

std::vector<Ref> ExtractRefs(std::string_view repository, std::string_view title,
                             std::string_view description, std::string_view acceptance) {
  std::vector<Ref> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (std::string_view text : {title, description, acceptance}) {
    for (const std::string& field : Fields(text)) {
      std::optional<Ref> r = refFromToken(repository, field);
      if (!r) continue;
      // The set copies the strings, so r is still whole when it is moved below. The first mention
      // wins, in the order title, description, acceptance.
      if (!seen.emplace(r->Kind, r->Repo, r->ID).second) continue;
      out.push_back(std::move(*r));
    }
  }
  return out;
}

bool notAPath(std::string_view token) { return Contains(token, "://") || Contains(token, "@"); }

Status CheckRepoRelative(std::string_view path) {
  if (TrimSpace(path).empty()) return ::kesh::Fail(Code::kInvalidArgument, "an empty path is not a path");
  // Cleaning keeps or drops segments and never makes one: a path with no
  // ".." and no "~" has neither after it, so it is settled without copies.
  if (path.find("..") == std::string_view::npos && path.find('~') == std::string_view::npos &&
      !(path.size() > 1 && path[1] == ':') && !path.starts_with('/') && !path.starts_with('\\')) {
    return Ok();
  }
  // Backslashes become slashes first, so that ..\x is split and judged like ../x.
  const std::string slashed = ReplaceAll(path, "\\", "/");
  if ((slashed.size() > 1 && slashed[1] == ':') || slashed.starts_with('/')) {
    return ::kesh::Fail(Code::kInvalidArgument,
                fmt::format("{} is an absolute path; only repo-relative paths leave this machine",
                            Quote(path)));
  }
  // Cleaning resolves inner steps before the test: a/../b becomes b and passes, while a/../../b
  // becomes ../b and is refused.
  for (const std::string& seg : Split(path::Clean(slashed), "/")) {
    if (seg == "..")
      return ::kesh::Fail(Code::kInvalidArgument, fmt::format("{} climbs out of the repository", Quote(path)));
    if (seg.starts_with('~')) {
      return ::kesh::Fail(Code::kInvalidArgument,
                  fmt::format("{} is under a home directory; only repo-relative paths leave this machine",
                              Quote(path)));
    }
  }
  return Ok();
}

// Peels a token in steps: "(src/a.cpp:12)" loses its brackets, then the line number, leaving
// src/a.cpp. The order matters, because the bracket would hide the digits after the colon.
std::optional<std::string> pathFromToken(std::string_view token) {
  std::string_view t = Trim(token, kPathTrim);
  if (const size_t colon = t.rfind(':'); colon != std::string_view::npos && colon > 0 &&
                                         refDigits(t.substr(colon + 1))) {
    t = t.substr(0, colon);
  }
  t = TrimRight(t, ".,");
  if (t.empty() || notAPath(t) || !Contains(t, "/") || !CheckRepoRelative(t)) return std::nullopt;
  std::string_view base = TrimRight(t, "/");
  if (base.empty()) {
    base = "/";
  } else if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  const size_t dot = base.rfind('.');
  // A dot must have text on both sides within the last segment, so dir/.env and a name without an
  // extension are not taken as paths.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= base.size()) return std::nullopt;
  const std::string_view ext = base.substr(dot + 1);
  if (ext.size() > 6) return std::nullopt;
  bool letter = false;
  for (char c : ext) {
    if (extLetter(c)) {
      letter = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // An extension of digits alone is refused, which keeps fractions and versions such as v/1.25
  // out, while mp3 passes.
  if (!letter) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> ExtractPaths(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& field : Fields(text)) {
    std::optional<std::string> p = pathFromToken(field);
    if (p && seen.insert(*p).second) out.push_back(std::move(*p));
  }
  return out;
}

// Prefers the address itself and falls back to the repository key when it cannot be parsed.
std::string IssueFullName(std::string_view raw, std::string_view repository) {
  if (std::optional<refAddress> a = refParts(raw)) return a->owner + "/" + a->name;
  const std::string key = RepositoryKey(repository);
  const std::string_view rest = TrimPrefix(key, "remote:");
  // A first segment containing a dot is taken for a host and dropped: remote:github.com/o/n gives
  // o/n, and remote:o/n also gives o/n.
  if (const size_t slash = rest.find('/');
      slash != std::string_view::npos && rest.substr(0, slash).find('.') != std::string_view::npos) {
    return std::string(rest.substr(slash + 1));
  }
  return std::string(rest);
}

}  // namespace kesh::work
