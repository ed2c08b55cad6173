#include "issuesync/comments.h"

#include <fmt/format.h>

#include <optional>

#include "base/path.h"
#include "base/strings.h"
#include "forge/gh_run.h"
#include "forge/issue_calls.h"
#include "forge/pr_address.h"
#include "issuesync/send_context.h"
#include "platform/team_machine.h"
#include "repos/git_queries.h"
#include "work/mirror/issue_body.h"
#include "work/core/refs.h"
#include "work/core/refstate.h"
#include "work/core/repository.h"

namespace kesh::issuesync {

namespace {

bool CommentIsIssueNumber(std::string_view o) {
  if (o.size() < 2 || o[0] != '#') return false;
  for (char c : o.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool CommentIsCommitHash(std::string_view o) {
  return o.size() >= 7 && o.size() <= 40 && IsLowerHex(o);
}

// The output as a path relative to the checkout, cleaned; nothing when it
// leaves the checkout, or when git would read it as a pattern or pathspec
// magic rather than the one file it names.
std::optional<std::string> CommentPathInCheckout(std::string_view checkout, std::string_view o) {
  std::string rel;
  if (path::IsAbs(o)) {
    auto r = path::Rel(path::Clean(checkout), path::Clean(o));
    if (!r) return std::nullopt;
    rel = *r;
  } else {
    rel = path::Clean(o);
  }
  if (rel == "." || rel == ".." || rel.starts_with("../") || path::IsAbs(rel)) return std::nullopt;
  if (rel.starts_with(":") || rel.find_first_of("*?[]\\") != std::string::npos) return std::nullopt;
  return rel;
}

}  // namespace

std::string repositoryWebAddress(std::string_view repoKey) {
  const outputs::GitHubRepo gh = outputs::GitHubRepository(repoKey);
  if (!gh.ok) return "";
  return fmt::format("https://{}/{}/{}", outputs::GitHubHost, gh.owner, gh.repo);
}

std::string outputLine(const Context& ctx, std::string_view repoKey, std::string_view checkout, std::string_view o) {
  const std::string out(o);
  if (o.starts_with("https://") || o.starts_with("http://") || !work::PRRefsIn({out}).empty()) {
    if (auto ref = work::RefFromURL(o); ref && ref->Kind == "pull_request") return "pull request " + out;
    return out;
  }
  if (CommentIsIssueNumber(o)) return out;
  std::string line = fmt::format("`{}` \u2014 kept on {}, not shared", o, platform::MachineName());
  const std::string web = repositoryWebAddress(repoKey);
  if (web.empty() || checkout.empty()) return line;
  const std::string folder(checkout);
  if (CommentIsCommitHash(o)) {
    if (outputs::CommitOnRemote(ctx, folder, out)) return fmt::format("[{}]({}/commit/{})", o, web, o);
    return line;
  }
  std::optional<std::string> rel = CommentPathInCheckout(checkout, o);
  if (!rel) return line;
  const std::string commit = outputs::LastCommitOf(ctx, folder, *rel);
  if (commit.empty() || !outputs::CommitOnRemote(ctx, folder, commit)) return line;
  return fmt::format("[{}]({}/blob/{}/{})", *rel, web, commit, *rel);
}

std::string outboxSend::commentBody(const Context& ctx, const outboxPayload& p) {
  const std::string text(TrimSpace(p.Text));
  std::string checkout;
  if (auto it = checkouts.find(work::RepositoryKey(p.Repository)); it != checkouts.end()) checkout = it->second;
  std::vector<std::string> lines;
  for (const std::string& o : p.Outputs) {
    std::string_view t = TrimSpace(o);
    if (t.empty()) continue;
    lines.push_back("- " + outputLine(ctx, p.Repository, checkout, t));
  }
  if (lines.empty()) return text;
  const std::string list = "Outputs:\n" + Join(lines, "\n");
  return text.empty() ? list : text + "\n\n" + list;
}

Status outboxSend::commentOnce(const Context& ctx, const work::OutboxRow& row, int64_t number,
                               const std::string& body) {
  const std::string marker = work::SendMarker(row.IdempotencyKey);
  if (row.Tries > 0 || !IsZero(row.StartedAt)) {
    outputs::CommentList l = listComments(ctx, number);
    if (!l.status) return l.status;
    for (const outputs::IssueComment& c : l.comments)
      if (c.Body.find(marker) != std::string::npos) return Ok();
  }
  // The row is marked started before the write, so a write whose answer is
  // lost is looked for, never repeated.
  --left;
  if (Status s = st->OutboxStarted(WithoutCancel(ctx), row.ID, now); !s) {
    ++left;
    return Fail(makeSendError("the comment could not be marked started: " + s.error().text(), false));
  }
  const std::string text = work::BoundIssueText(body, marker, "\n\n");
  Result<int64_t> wrote = outputs::CommentIssue()(ctx, issueKey, number, text);
  if (!wrote) {
    if (sendNotStartedErr(ctx, wrote.error())) ++left;
    return Fail(std::move(wrote).error());
  }
  return Ok();
}

}  // namespace kesh::issuesync
