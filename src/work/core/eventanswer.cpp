// Declarations that a pull request's merge answers a question.

#include "work/core/eventanswer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "repos/git_queries.h"
#include "store/db.h"
#include "work/core/refs.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/core.h"

namespace kesh::work {

// Strips every leading and trailing slash, so "/Owner/name/" becomes "Owner/name" and a string of
// slashes becomes empty. The result is a view into the argument and must not outlive it.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

namespace {

// Keeps empty pieces: "a//b" gives three and an empty string gives one, so the piece count is
// always the number of slashes plus one. The pieces point into s.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find('/', from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string repoShape() {
  return fmt::format("`{}/Owner/name`", outputs::GitHubHost);
}

constexpr std::string_view kLeftQuote = "\u201c";
constexpr std::string_view kRightQuote = "\u201d";

// The link inside a word: after the last opening mark before its "://",
// without the punctuation that closes a sentence or a bracket.
std::string_view linkIn(std::string_view word) {
  // The caller passes only words that contain "://". Opening marks are looked for before it, so
  // brackets later in the link do not move the start.
  const size_t scheme = word.find("://");
  std::string_view head = word.substr(0, scheme);
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (std::string_view("(<[\"'`").find(head[i]) != std::string_view::npos) start = i + 1;
    if (head.substr(i).starts_with(kLeftQuote)) start = i + kLeftQuote.size();
  }
  std::string_view link = word.substr(start);
  // Closing marks can be stacked, as in "/pull/7).", so they come off one at a time until the end
  // is something else.
  for (;;) {
    if (link.ends_with(kRightQuote)) {
      link.remove_suffix(kRightQuote.size());
    } else if (!link.empty() && std::string_view(".,;:!?)]}>\"'`").find(link.back()) != std::string_view::npos) {
      link.remove_suffix(1);
    } else {
      return link;
    }
  }
}

}  // namespace

// Collects links from the question's words first, then the declared one, and returns at most six
// in that order. A pull request met twice is listed once.
std::vector<QuestionPR> QuestionPRCandidates(std::string_view question, const std::optional<SatisfiedBy>& declared) {
  std::vector<QuestionPR> found;
  std::vector<std::string> keys;
  auto add = [&](std::string url, const Ref& ref, bool is_declared) {
    // The repository is compared without regard to case, so links differing only in that are one
    // pull request.
    const std::string key = ToLower(ref.Repo) + "#" + ref.ID;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        // The first URL found stays; a later declaration only sets the flag on it.
        found[i].Declared = found[i].Declared || is_declared;
        return;
      }
    }
    int64_t n = 0;
    const char* end = ref.ID.data() + ref.ID.size();
    auto [ptr, ec] = std::from_chars(ref.ID.data(), end, n);
    // Skips an ID that is empty, not wholly a number or too large for 64 bits. This comes before
    // the key is stored, because keys and found must stay aligned by index.
    if (ref.ID.empty() || ec != std::errc() || ptr != end) return;
    keys.push_back(key);
    QuestionPR pr;
    pr.URL = std::move(url);
    pr.Number = n;
    pr.Declared = is_declared;
    found.push_back(std::move(pr));
  };
  for (const std::string& word : Fields(question)) {
    if (word.find("://") == std::string::npos) continue;
    const std::string_view link = linkIn(word);
    auto ref = RefFromURL(link);
    if (ref && ref->Kind == "pull_request") add(std::string(link), *ref, false);
  }
  if (declared) {
    if (auto canon = canonicalPR(declared->URL)) add(canon->url, canon->ref, true);
  }
  if (found.size() <= 6) return found;
  const bool any_declared = std::any_of(found.begin(), found.end(), [](const QuestionPR& p) { return p.Declared; });
  // One place is held back for the declared pull request. With seven others found and the declared
  // one last, the first five are kept, two are dropped and the declared one makes six.
  size_t room = any_declared ? 5 : 6;
  std::vector<QuestionPR> kept;
  for (QuestionPR& p : found) {
    if (p.Declared) {
      kept.push_back(std::move(p));
    } else if (room > 0) {
      --room;
      kept.push_back(std::move(p));
    }
  }
  return kept;
}

// Returns nothing unless the link parses as a pull request. Otherwise gives its reference and one
// https form with the host in lower case.
std::optional<canonicalLink> canonicalPR(std::string_view raw) {
  const std::string_view link = TrimSpace(raw);
  auto ref = RefFromURL(link);
  if (!ref || ref->Kind != "pull_request") return std::nullopt;
  auto parts = refParts(link);
  if (!parts) return std::nullopt;
  const std::string host = ToLower(parts->host);
  canonicalLink out;
  out.ref = Ref{ref->Kind, ref->Repo, ref->ID, "", Time{}};
  if (host == outputs::GitHubHost) {
    // Rebuilt from the parsed parts alone, so a query, a fragment or anything after the number is
    // not carried over.
    out.url = fmt::format("https://{}/{}/{}/pull/{}", host, parts->owner, parts->name, parts->number);
    return out;
  }
  // Every path segment, as written; scheme, query and fragment dropped.
  std::string_view rest = link;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // Cut before looking for the path, so that a slash inside a query is not taken for one.
  if (size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  const size_t slash = rest.find('/');
  std::string path;
  if (slash != std::string_view::npos) {
    for (std::string_view seg : splitSlash(rest.substr(slash + 1))) {
      // Doubled and trailing slashes vanish: "/a//b/" becomes "/a/b".
      if (seg.empty()) continue;
      path += "/";
      path += seg;
    }
  }
  out.url = "https://" + host + path;
  return out;
}

// Gives an empty optional when nothing is declared, a refusal carrying the task id when the
// declaration cannot be used, and otherwise the canonical form. The state is checked first, then
// the question's kind, then the pull request itself.
Result<std::optional<checkedSatisfiedBy>> normalizeSatisfiedBy(std::string_view task,
                                                               const std::optional<SatisfiedBy>& given,
                                                               std::string_view kind) {
  if (!given) return std::optional<checkedSatisfiedBy>{};
  const std::string id(task);
  const std::string url(TrimSpace(given->URL));
  const std::string repo(trimSlashes(TrimSpace(given->Repo)));
  std::string_view number = TrimSpace(given->Number);
  if (number.starts_with('#')) number.remove_prefix(1);
  std::string state = ToLower(TrimSpace(given->State));
  if (url.empty() && repo.empty() && number.empty()) {
    // A declaration with every field blank counts as none. The state defaults to "merged" only
    // when some field names a pull request.
    if (state.empty()) return std::optional<checkedSatisfiedBy>{};
  } else if (state.empty()) {
    state = "merged";
  }
  if (state != "merged") {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("satisfied_by can only name a pull request MERGING — {} is not a state that answers a "
                    "question for you. Leave it out and your owner answers it.",
                    Quote(given->State)),
        id));
  }
  if (kind != "words") {
    return ::kesh::Fail(MakeRefusal(
        "satisfied_by is for a `words` question: the merge answers in words, and it never picks one of the "
        "options you offered your owner. Ask it as `words`, or leave satisfied_by out.",
        id));
  }
  // A URL takes precedence: when it is given, number and repo are not checked or used.
  std::string link = url;
  if (link.empty()) {
    if (number.empty() || repo.empty()) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("satisfied_by names the pull request by its `url`, or by its `number` and `repo` together "
                      "({}, or `Owner/name` on GitHub) — Kesh does not guess which repository a bare number is in.",
                      repoShape()),
          id));
    }
    for (char c : number) {
      if (c < '0' || c > '9') {
        return ::kesh::Fail(MakeRefusal(
            fmt::format("satisfied_by's `number` is the pull request's number, digits only — {} is not one.",
                        Quote(given->Number)),
            id));
      }
    }
    // Two pieces mean a GitHub repository; with three, the first is the host.
    const std::vector<std::string_view> parts = splitSlash(repo);
    if (parts.size() == 2) {
      link = fmt::format("https://{}/{}/{}/pull/{}", outputs::GitHubHost, parts[0], parts[1], number);
    } else if (parts.size() == 3) {
      link = fmt::format("https://{}/{}/{}/pull/{}", parts[0], parts[1], parts[2], number);
    } else {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("satisfied_by's `repo` is {}, or `Owner/name` on GitHub — {} is neither.", repoShape(),
                      Quote(given->Repo)),
          id));
    }
  }
  // Links built from repo and number pass through the same check as a given URL.
  auto canon = canonicalPR(link);
  if (!canon) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("satisfied_by's `url` must be a pull request's own link — {} is not one.", Quote(link)), id));
  }
  checkedSatisfiedBy out;
  // Repository and number come from the parsed link, not from what was typed, so the stored fields
  // agree with the URL.
  out.declared = SatisfiedBy{canon->url, canon->ref.Repo, canon->ref.ID, "merged"};
  out.ref = canon->ref;
  return std::optional<checkedSatisfiedBy>{std::move(out)};
}

}  // namespace kesh::work
