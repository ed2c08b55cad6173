// Declarations that a pull request's merge answers a question.

#include "work/eventanswer.h"

#include <fmt/format.h>

#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "repos/git_queries.h"
#include "work/refs.h"

namespace kesh::work {
namespace {

// Strips every slash at both ends and returns a view into the input. "/git.example.org/acme/shop/"
// becomes "git.example.org/acme/shop", which then splits into three parts; a string of slashes
// alone becomes empty.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Keeps empty pieces, so "a/b" gives two parts, "a//b" three and "" a single empty one. The parts
// are views into the caller's string, which must outlive them.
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

}  // namespace

std::optional<canonicalLink> canonicalPR(std::string_view raw) {
  const std::string_view link = TrimSpace(raw);
  auto ref = RefFromURL(link);
  if (!ref || ref->Kind != "pull_request") return std::nullopt;
  auto parts = refParts(link);
  if (!parts) return std::nullopt;
  // Only the host is lower-cased here; owner and name go into the URL as written, so a URL may
  // read Acme/Shop while its ref reads acme/shop. Compare pull requests by ref, not by URL.
  const std::string host = ToLower(parts->host);
  canonicalLink out;
  out.ref = Ref{ref->Kind, ref->Repo, ref->ID, "", Time{}};
  // A GitHub link is rebuilt from its parts, which turns ".../pulls/42#x" into ".../pull/42".
  if (host == outputs::GitHubHost) {
    out.url = fmt::format("https://{}/{}/{}/pull/{}", host, parts->owner, parts->name, parts->number);
    return out;
  }
  // Every path segment, as written; scheme, query and fragment dropped.
  std::string_view rest = link;
  // The scheme has to go first, or the slash search below would stop inside "://". The query and
  // fragment go next, so a slash within them is not taken for the start of the path.
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  const size_t slash = rest.find('/');
  std::string path;
  if (slash != std::string_view::npos) {
    for (std::string_view seg : splitSlash(rest.substr(slash + 1))) {
      // Doubled and trailing slashes leave empty segments; skipping them turns "a//b/" into
      // "/a/b".
      if (seg.empty()) continue;
      path += "/";
      path += seg;
    }
  }
  out.url = "https://" + host + path;
  return out;
}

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
  // A wholly blank declaration counts as none, whatever the question's kind, because this runs
  // before the kind check. "merged" alone passes on and is refused below for naming no pull
  // request. A lone "#" is an empty number by now.
  if (url.empty() && repo.empty() && number.empty()) {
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
  // A given URL wins: repo and number are then neither read nor checked.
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
    const std::vector<std::string_view> parts = splitSlash(repo);
    // Two parts mean a GitHub repository; with three, the first is the host.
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
  // Links built from repo and number take the same path as given ones, so both forms end in the
  // same canonical values.
  auto canon = canonicalPR(link);
  if (!canon) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("satisfied_by's `url` must be a pull request's own link — {} is not one.", Quote(link)), id));
  }
  checkedSatisfiedBy out;
  out.declared = SatisfiedBy{canon->url, canon->ref.Repo, canon->ref.ID, "merged"};
  out.ref = canon->ref;
  return std::optional<checkedSatisfiedBy>{std::move(out)};
}

}  // namespace kesh::work
