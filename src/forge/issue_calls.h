#pragma once
// The GitHub issue calls of the issue mirror and the work tool's claim path:
// a page of a repository's issues with its entity tag, one issue, its
// assignees and comments, whether the repository is private, who gh is
// signed in as, and the writes. Each is one gh child through gh_run.h (its
// deadline, breaker and retry hints), behind a replaceable variable whose
// default first asks the live-call guard. Also three facts the mirror needs:
// the repository an answer belongs to, whether a commit is on a remote
// branch, and the last commit that touched a path.
//
// Safe from any thread; the only state is the signed-in login, cached one
// hour under its own mutex, which is never held while gh runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::outputs {

// An issue as copied from GitHub.
struct CachedIssue {
  int64_t Number = 0;
  std::string NodeID;
  std::string URL;
  std::string State;
  std::string StateReason;
  std::string Title;
  std::string Body;
  std::string Author;
  std::vector<std::string> Labels;
  std::vector<std::string> Assignees;
  Time UpdatedAt;
  Time CreatedAt;
  int64_t Comments = 0;
  std::string ClosedBy;
  Time ClosedAt;
  friend bool operator==(const CachedIssue&, const CachedIssue&) = default;
};

// One comment of an issue.
struct IssueComment {
  int64_t ID = 0;
  std::string Author;
  std::string Body;
  Time CreatedAt;
  Time UpdatedAt;
  friend bool operator==(const IssueComment&, const IssueComment&) = default;
};

struct IssueQuery {
  std::vector<std::string> Labels;
  std::string Since;  // RFC 3339
  std::string ETag;
  int64_t Page = 1;
  bool OpenOnly = false;
  bool NewestFirst = false;
};

struct IssuePage {
  std::vector<CachedIssue> Issues;
  std::string ETag;
  std::string Remaining;
  bool Unchanged = false;
  bool HasNext = false;
  Time NewestUpdated;  // pull requests included
};

struct IssueDraft {
  std::string Title;
  std::string Body;
  std::vector<std::string> Labels;
};

// Absent title or body leaves it alone; present and empty clears it.
struct IssueEdit {
  std::optional<std::string> Title;
  std::optional<std::string> Body;
  std::string State;
  std::string StateReason;
};

struct IssueRead {
  CachedIssue Issue;
  bool Found = false;
  std::string Repository;  // "owner/name", lower case
};

inline constexpr Sentinel kErrNoGitHubOrigin{"repository has no supported GitHub origin",
                                             Code::kInvalidArgument};
inline constexpr Sentinel kErrCommentGone{"GitHub has no such comment", Code::kNotFound};
inline constexpr int64_t kListCommentsCap = 1000;
inline constexpr Duration kViewerLoginTTL = kHour;

// "repos/<owner>/<name>" of a GitHub repository id.
Result<std::string> RepoPath(std::string_view repository);
// The REST path of one page of issues.
std::string IssuePagePath(std::string_view prefix, const IssueQuery& q);
struct DecodedIssues {
  std::vector<CachedIssue> issues;
  Time newest;
};
Result<DecodedIssues> DecodeIssues(std::string_view body);
bool LinkHasNext(std::string_view link);
// The last two parts of a repository API address, lower case.
std::string RepositoryOfURL(std::string_view url);

using Ctx = const Context&;
using Repo = const std::string&;
using AskIssuePageFn = std::function<Result<IssuePage>(Ctx, Repo, const IssueQuery&)>;
using ReadIssueFn = std::function<Result<IssueRead>(Ctx, Repo, int64_t)>;
using IssueAssigneesFn = std::function<Result<std::vector<std::string>>(Ctx, Repo, int64_t)>;
using RepoIsPrivateFn = std::function<Result<bool>(Ctx, Repo)>;
using ViewerLoginFn = std::function<Result<std::string>(Ctx)>;
using CreateIssueFn = std::function<Result<CachedIssue>(Ctx, Repo, const IssueDraft&)>;
using EditIssueFn = std::function<Status(Ctx, Repo, int64_t, const IssueEdit&)>;
using RewordIssueFn =
    std::function<Result<Time>(Ctx, Repo, int64_t, const std::string&, const std::string&)>;
using CloseAsDuplicateFn = std::function<Status(Ctx, Repo, int64_t, int64_t)>;
using CommentIssueFn = std::function<Result<int64_t>(Ctx, Repo, int64_t, const std::string&)>;
using EditCommentFn = std::function<Status(Ctx, Repo, int64_t, const std::string&)>;
using DeleteCommentFn = std::function<Status(Ctx, Repo, int64_t)>;
// At most ten pages; on failure no comments, the page that failed and why.
struct CommentList {
  std::vector<IssueComment> comments;
  int64_t pages = 0;
  Status status;
};
using ListCommentsFn = std::function<CommentList(Ctx, Repo, int64_t)>;
using LoginsFn = std::function<Status(Ctx, Repo, int64_t, const std::vector<std::string>&)>;
using RemoveLabelFn = std::function<Status(Ctx, Repo, int64_t, const std::string&)>;
using EnsureLabelFn =
    std::function<Status(Ctx, Repo, const std::string&, const std::string&, const std::string&)>;
using DuplicateOfFn = std::function<Result<int64_t>(Ctx, Repo, int64_t)>;

AskIssuePageFn& AskIssuePage();
ReadIssueFn& ReadIssue();
IssueAssigneesFn& IssueAssignees();
RepoIsPrivateFn& RepoIsPrivate();
ViewerLoginFn& ViewerLogin();
CreateIssueFn& CreateIssue();
EditIssueFn& EditIssue();
RewordIssueFn& RewordIssue();
CloseAsDuplicateFn& CloseAsDuplicate();
CommentIssueFn& CommentIssue();
EditCommentFn& EditComment();
DeleteCommentFn& DeleteComment();
ListCommentsFn& ListComments();
LoginsFn& AddAssignees();
LoginsFn& RemoveAssignees();
LoginsFn& AddLabels();
RemoveLabelFn& RemoveLabel();
EnsureLabelFn& EnsureLabel();
DuplicateOfFn& DuplicateOf();

// The clock of the login cache; tests set it. Null is the system clock.
void SetViewerClockForTests(const Clock* clock);
void ForgetViewerLoginForTests();

// "owner/name" names the repository id, ignoring case.
bool SameGitHubRepository(std::string_view owner_name, std::string_view repository);
// Whether a remote branch contains the commit (git branch -r --contains).
bool CommitOnRemote(const Context& ctx, const std::string& folder, const std::string& hash);
// The commit that last touched path; empty when none or git fails.
std::string LastCommitOf(const Context& ctx, const std::string& folder, const std::string& path);

}  // namespace kesh::outputs
