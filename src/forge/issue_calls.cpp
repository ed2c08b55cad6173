/*
 * Reads and changes GitHub issues, comments, labels and assignees by running gh, and answers a few
 * questions about a local clone through git. Callers reach an operation through an accessor that
 * returns a replaceable callable, which starts out as the matching Default function. Those
 * defaults first ask IssueGuard whether live calls are allowed, then resolve the repository where
 * one is needed, then go through GHCall, GHAPI or GHAPIInto. JSON is decoded into private records
 * and turned into the public types by CachedOf, so the wire format stays in here. The state shared
 * between calls is the callables themselves, which have no lock, and the viewer's login, which is
 * kept for a limited time under a mutex.
 */
#include "forge/issue_calls.h"

#include <mutex>

#include "base/json_record.h"
#include "base/strings.h"
#include "forge/gh_resolve.h"
#include "forge/gh_run.h"
#include "repos/git_runner.h"
#include "forge/pr_address.h"
#include "supervise/live_guard.h"

namespace kesh::outputs {
namespace {

// An account as GitHub nests it in issues and comments, and also the whole answer of the "user"
// path.
struct GHLogin {
  std::string Login;
};
struct GHName {
  std::string Name;
};
// One issue as the REST API sends it. Times stay text here and are parsed in CachedOf, which lets
// DecodeIssues tell a missing updated_at from one that is present.
struct GHIssue {
  // Stays 0 when the answer lacks it; callers treat 0 or less as an answer that is not an issue.
  int64_t Number = 0;
  std::string NodeID;
  std::string HTMLURL;
  std::string State;
  std::string StateReason;
  std::string Title;
  std::string Body;
  // Optional because the account may be null; the author then becomes an empty string.
  std::optional<GHLogin> User;
  std::vector<GHName> Labels;
  std::vector<GHLogin> Assignees;
  std::string UpdatedAt;
  std::string CreatedAt;
  // Kept raw because just its presence matters: it marks a row that is really a pull request.
  json::Raw PullRequest;
  int64_t Comments = 0;
  std::string ClosedAt;
  std::optional<GHLogin> ClosedBy;
  std::string RepositoryURL;
};
struct GHComment {
  int64_t ID = 0;
  std::optional<GHLogin> User;
  std::string Body;
  std::string CreatedAt;
  std::string UpdatedAt;
};
struct GHRepoPrivacy {
  // Optional so that an answer without the field is not mistaken for "public".
  std::optional<bool> Private;
};
struct GHID {
  int64_t ID = 0;
};
struct GHDupNumber {
  int64_t Number = 0;
};
// A null duplicateOf means that the issue is not marked as a duplicate of another.
struct GHDupIssue {
  std::optional<GHDupNumber> DuplicateOf;
};
struct GHDupRepo {
  std::optional<GHDupIssue> Issue;
};
struct GHDupData {
  std::optional<GHDupRepo> Repository;
};
struct GHMessage {
  std::string Message;
};
// A GraphQL answer can hold errors beside partial data, and a level can be null, hence the chain
// of optionals. DuplicateOfDefault checks the levels from the outside in before it reads the
// number.
struct GHDupAnswer {
  std::optional<GHDupData> Data;
  std::vector<GHMessage> Errors;
};

// These records tie fields to JSON keys. The REST keys are in snake case, while the GraphQL ones
// further down, such as duplicateOf, are in camel case and must match the query text.
KESH_JSON_RECORD(GHLogin, KESH_F(Login, "login"));
KESH_JSON_RECORD(GHName, KESH_F(Name, "name"));
KESH_JSON_RECORD(GHIssue, KESH_F(Number, "number"), KESH_F(NodeID, "node_id"),
                 KESH_F(HTMLURL, "html_url"), KESH_F(State, "state"),
                 KESH_F(StateReason, "state_reason"), KESH_F(Title, "title"),
                 KESH_F(Body, "body"), KESH_F(User, "user"), KESH_F(Labels, "labels"),
                 KESH_F(Assignees, "assignees"), KESH_F(UpdatedAt, "updated_at"),
                 KESH_F(CreatedAt, "created_at"), KESH_F(PullRequest, "pull_request"),
                 KESH_F(Comments, "comments"), KESH_F(ClosedAt, "closed_at"),
                 KESH_F(ClosedBy, "closed_by"), KESH_F(RepositoryURL, "repository_url"));
KESH_JSON_RECORD(GHComment, KESH_F(ID, "id"), KESH_F(User, "user"),
                 KESH_F(Body, "body"), KESH_F(CreatedAt, "created_at"),
                 KESH_F(UpdatedAt, "updated_at"));
KESH_JSON_RECORD(GHRepoPrivacy, KESH_F(Private, "private"));
KESH_JSON_RECORD(GHID, KESH_F(ID, "id"));
KESH_JSON_RECORD(GHDupNumber, KESH_F(Number, "number"));
KESH_JSON_RECORD(GHDupIssue, KESH_F(DuplicateOf, "duplicateOf"));
KESH_JSON_RECORD(GHDupRepo, KESH_F(Issue, "issue"));
KESH_JSON_RECORD(GHDupData, KESH_F(Repository, "repository"));
KESH_JSON_RECORD(GHMessage, KESH_F(Message, "message"));
KESH_JSON_RECORD(GHDupAnswer, KESH_F(Data, "data"), KESH_F(Errors, "errors"));


// Passed as one gh field, so the text before the first "=" is the field name. The variables o, r
// and n must match the fields DuplicateOfDefault sends, and n is declared Int!, so it has to
// arrive as a number.
constexpr std::string_view kDuplicateQuery =
    "query=query($o:String!,$r:String!,$n:Int!){repository(owner:$o,name:$r){issue(number:$n){"
    "stateReason duplicateOf{number}}}}";

// Refuses the operation unless live gh calls are allowed. It must come before other work so that a
// refused operation starts no process; the name leads the message to show which operation was
// stopped.
Status IssueGuard(std::string_view name) {
  if (supervise::LiveCallAllowed(supervise::kLiveGhEnv)) return Ok();
  return Fail(Code::kFailedPrecondition, std::string(name) + ": " + std::string(kGHGuardWhy));
}

// Gives the zero Time for empty or unreadable text, so a missing closed_at simply reads as "no
// time" and is not an error.
Time IssueTime(std::string_view s) {
  if (s.empty()) return Time{};
  auto t = ParseRFC3339(s);
  return t ? *t : Time{};
}

// GitHub's issue endpoints also return pull requests, and those carry a pull_request object. A
// literal null counts as absent.
bool IsPullRequest(const GHIssue& g) { return !g.PullRequest.empty() && g.PullRequest.bytes != "null"; }

// Converts a decoded row to the stored form without checking it, so callers check the number
// first. Missing accounts become empty strings and missing times become the zero Time.
CachedIssue CachedOf(const GHIssue& g) {
  CachedIssue c;
  c.Number = g.Number;
  c.NodeID = g.NodeID;
  c.URL = g.HTMLURL;
  c.State = g.State;
  c.StateReason = g.StateReason;
  c.Title = g.Title;
  c.Body = g.Body;
  c.Author = g.User ? g.User->Login : "";
  for (const auto& l : g.Labels) c.Labels.push_back(l.Name);
  for (const auto& a : g.Assignees) c.Assignees.push_back(a.Login);
  c.UpdatedAt = IssueTime(g.UpdatedAt);
  c.CreatedAt = IssueTime(g.CreatedAt);
  c.Comments = g.Comments;
  c.ClosedBy = g.ClosedBy ? g.ClosedBy->Login : "";
  c.ClosedAt = IssueTime(g.ClosedAt);
  return c;
}

// Percent-escapes everything but the unreserved characters: one path
// segment or one query value.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type is needed: a byte above 127 in a signed char would be negative, giving
  // undefined behaviour in isalnum and a bad index into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // High half first, then low half: "/" is 0x2F, so it becomes "%2F", and a space, 0x20,
      // becomes "%20". A UTF-8 letter of two bytes gives two such groups.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// For the calls that need owner and name apart; RepoPath builds on it. A repository that does not
// resolve to GitHub gives kErrNoGitHubOrigin, which callers can test for.
Result<GitHubRepo> IssueRepo(std::string_view repository) {
  GitHubRepo r = GitHubRepository(repository);
  if (!r.ok) return Fail(Error(kErrNoGitHubOrigin));
  return r;
}

std::string Num(int64_t n) { return std::to_string(n); }

// Reader for calls where success is all that matters; it accepts the output without looking at it.
Status NoRead(std::string_view) { return Ok(); }

// The arguments start after "api", because GHAPIInto adds that word, -i and the host itself.
template <class T>
Status Into(const Context& ctx, T& target, const std::vector<std::string>& args) {
  return GHAPIInto(ctx, target, args);
}

// Fetches one page, using GHCall directly because it needs the response headers as well as the
// body: the ETag for the next request, the remaining quota and the Link header.
Result<IssuePage> AskIssuePageDefault(const Context& ctx, const std::string& repository,
                                      const IssueQuery& q) {
  KESH_TRY(IssueGuard("AskIssuePage"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  // Spelled out in full since GHCall adds nothing; without -i gh would not print the headers used
  // below.
  std::vector<std::string> args = {"api", "-i", "--hostname", std::string(GitHubHost),
                                   IssuePagePath(prefix, q)};
  // With an ETag the request is conditional, and an unchanged page comes back as a 304 without
  // rows.
  if (!q.ETag.empty()) {
    args.push_back("-H");
    args.push_back("If-None-Match: " + q.ETag);
  }
  GHCallResult r = GHCall(ctx, args);
  if (!r.status) {
    // A 304 reaches us as a failed run but is a good outcome here. The old ETag is handed back so
    // that the caller can store the page result as it is and ask with the same tag next time.
    if (Is(r.status.error(), kErrNotModified)) {
      IssuePage page;
      page.Unchanged = true;
      page.ETag = q.ETag;
      page.Remaining = r.headers.Remaining;
      return page;
    }
    return Fail(std::move(r.status).error());
  }
  auto decoded = DecodeIssues(r.body);
  if (!decoded) {
    Error err = std::move(decoded).error();
    // Keeps the server's retry hint on the decoding error; otherwise the wait it asked for would
    // be lost along with the body.
    if (!IsZero(r.retry_at)) err = MakeForgeRetry(std::move(err), r.retry_at);
    return Fail(std::move(err));
  }
  IssuePage page;
  page.Issues = std::move(decoded->issues);
  // Covers pull request rows too, so it can be later than any issue in the page.
  page.NewestUpdated = decoded->newest;
  page.ETag = r.headers.ETag;
  page.Remaining = r.headers.Remaining;
  page.HasNext = LinkHasNext(r.headers.Link);
  return page;
}

// Reads one issue. An empty IssueRead without an error means there is no such issue here, which
// callers must tell from a failed call.
Result<IssueRead> ReadIssueDefault(const Context& ctx, const std::string& repository,
                                   int64_t number) {
  KESH_TRY(IssueGuard("ReadIssue"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  GHIssue g;
  Status st = Into(ctx, g, {prefix + "/issues/" + Num(number)});
  if (!st) {
    // These codes are answers about the issue itself: not found, deleted or moved. Other failures,
    // such as a timeout, must stay errors, or an outage would look like a deleted issue.
    if (GHAnswered(st.error(), {"404", "410", "301"})) return IssueRead{};
    return Fail(std::move(st).error());
  }
  if (g.Number <= 0) return Fail(Code::kInvalidArgument, "GitHub's answer named no issue number");
  if (IsPullRequest(g)) return IssueRead{};
  // Also reports the repository named in the answer, as it can differ from the one asked for when
  // GitHub redirects the request.
  return IssueRead{CachedOf(g), true, RepositoryOfURL(g.RepositoryURL)};
}

// Stricter than ReadIssueDefault about a missing issue: a 404 is an error here, so an empty list
// means that nobody is assigned. Pull requests are not filtered out.
Result<std::vector<std::string>> IssueAssigneesDefault(const Context& ctx,
                                                       const std::string& repository,
                                                       int64_t number) {
  KESH_TRY(IssueGuard("IssueAssignees"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  GHIssue g;
  KESH_TRY(Into(ctx, g, {prefix + "/issues/" + Num(number)}));
  if (g.Number <= 0) return Fail(Code::kInvalidArgument, "GitHub's answer named no issue number");
  return CachedOf(g).Assignees;
}

Result<bool> RepoIsPrivateDefault(const Context& ctx, const std::string& repository) {
  KESH_TRY(IssueGuard("RepoIsPrivate"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  GHRepoPrivacy p;
  KESH_TRY(Into(ctx, p, {prefix}));
  // Failing is the careful choice: taking a missing field as false would treat a private
  // repository as public.
  if (!p.Private) {
    return Fail(Code::kInvalidArgument,
                "GitHub's answer did not say whether the repository is private");
  }
  return *p.Private;
}

// The remembered login of the signed-in account; mu guards the other fields.
struct Viewer {
  std::mutex mu;
  // Empty means that nothing is remembered.
  std::string login;
  Time at;
  // Borrowed, and null outside tests, which selects the real time.
  const Clock* clock = nullptr;
};
// Allocated once and not freed, so it stays usable while other static objects are being destroyed
// at exit.
Viewer& TheViewer() {
  static Viewer* v = new Viewer;
  return *v;
}
// Reads v.clock, so call it with v.mu held.
Time ViewerNow(const Viewer& v) { return v.clock != nullptr ? v.clock->Now() : Now(); }

// Returns the remembered login while it is younger than kViewerLoginTTL, otherwise asks GitHub.
// Failures and empty answers are not stored, so the next call asks again.
Result<std::string> ViewerLoginDefault(const Context& ctx) {
  KESH_TRY(IssueGuard("ViewerLogin"));
  Viewer& v = TheViewer();
  {
    // The lock ends with this block and is not held while gh runs, so a slow call does not hold up
    // others. Two threads may therefore both ask, and the later answer is the one kept.
    std::lock_guard lock(v.mu);
    if (!v.login.empty() && ViewerNow(v) - v.at < kViewerLoginTTL) return v.login;
  }
  GHLogin me;
  KESH_TRY(Into(ctx, me, {"user"}));
  if (me.Login.empty()) return Fail(Code::kInvalidArgument, "GitHub's answer named no login");
  std::lock_guard lock(v.mu);
  v.login = me.Login;
  // Stamped after the answer arrived, so the time spent in gh does not shorten the login's life.
  v.at = ViewerNow(v);
  return me.Login;
}

Result<CachedIssue> CreateIssueDefault(const Context& ctx, const std::string& repository,
                                       const IssueDraft& d) {
  KESH_TRY(IssueGuard("CreateIssue"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  // The -f option sends values as plain strings, so a title such as "true" or "12" stays text.
  // Repeating "labels[]=" below makes gh build an array.
  std::vector<std::string> args = {"-X", "POST", prefix + "/issues", "-f", "title=" + d.Title,
                                   "-f", "body=" + d.Body};
  for (const auto& l : d.Labels) {
    args.push_back("-f");
    args.push_back("labels[]=" + l);
  }
  GHIssue g;
  KESH_TRY(Into(ctx, g, args));
  if (g.Number <= 0) return Fail(Code::kInvalidArgument, "GitHub's answer named no issue number");
  return CachedOf(g);
}

// Builds the PATCH arguments so that unset fields are left out and stay as they are on GitHub. For
// issue 7 with the title "x" and the state "closed" the fields are "-f title=x -f state=closed".
std::vector<std::string> EditArgs(const std::string& prefix, int64_t number, const IssueEdit& e) {
  std::vector<std::string> args = {"-X", "PATCH", prefix + "/issues/" + Num(number)};
  auto field = [&](std::string f) {
    args.push_back("-f");
    args.push_back(std::move(f));
  };
  // Title and body are optional values, so an empty body that is set is sent and clears the text.
  // State and reason have no use for an empty value, so there empty means unset.
  if (e.Title) field("title=" + *e.Title);
  if (e.Body) field("body=" + *e.Body);
  if (!e.State.empty()) field("state=" + e.State);
  if (!e.StateReason.empty()) field("state_reason=" + e.StateReason);
  return args;
}

Status EditIssueDefault(const Context& ctx, const std::string& repository, int64_t number,
                        const IssueEdit& e) {
  KESH_TRY(IssueGuard("EditIssue"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  return GHAPI(ctx, NoRead, EditArgs(prefix, number, e));
}

// Sends title and body even when empty, then returns the updated_at from the answer, so that the
// caller can recognise its own change in a later read. The time is zero if the answer has none.
Result<Time> RewordIssueDefault(const Context& ctx, const std::string& repository, int64_t number,
                                const std::string& title, const std::string& body) {
  KESH_TRY(IssueGuard("RewordIssue"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  GHIssue g;
  KESH_TRY(Into(ctx, g, EditArgs(prefix, number, IssueEdit{title, body, "", ""})));
  return IssueTime(g.UpdatedAt);
}

Status CloseAsDuplicateDefault(const Context& ctx, const std::string& repository, int64_t number,
                               int64_t of) {
  KESH_TRY(IssueGuard("CloseAsDuplicate"));
  KESH_ASSIGN_OR_RETURN(GitHubRepo r, IssueRepo(repository));
  // Uses gh's issue command instead of the API path, so the repository is given as
  // host/owner/name, and the output is not read.
  return GHCall(ctx, {"issue", "close", Num(number), "--repo",
                      std::string(GitHubHost) + "/" + r.owner + "/" + r.repo, "--reason",
                      "duplicate", "--duplicate-of", Num(of)})
      .status;
}

// Returns the new comment's id, which EditCommentDefault and DeleteCommentDefault take; an answer
// without one is an error, even though the comment may have been posted.
Result<int64_t> CommentIssueDefault(const Context& ctx, const std::string& repository,
                                    int64_t number, const std::string& body) {
  KESH_TRY(IssueGuard("CommentIssue"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  GHID id;
  KESH_TRY(Into(ctx, id,
                {"-X", "POST", prefix + "/issues/" + Num(number) + "/comments", "-f",
                 "body=" + body}));
  if (id.ID <= 0) return Fail(Code::kInvalidArgument, "GitHub's answer named no comment id");
  return id.ID;
}

Status EditCommentDefault(const Context& ctx, const std::string& repository, int64_t id,
                          const std::string& body) {
  KESH_TRY(IssueGuard("EditComment"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  Status st = GHAPI(ctx, NoRead,
                    {"-X", "PATCH", prefix + "/issues/comments/" + Num(id), "-f", "body=" + body});
  // Gives the missing comment an error of its own, so that the caller can tell it from a failed
  // call and, for example, post a new one.
  if (!st && GHAnswered(st.error(), {"404"})) return Fail(Error(kErrCommentGone));
  return st;
}

Status DeleteCommentDefault(const Context& ctx, const std::string& repository, int64_t id) {
  KESH_TRY(IssueGuard("DeleteComment"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  Status st = GHAPI(ctx, NoRead, {"-X", "DELETE", prefix + "/issues/comments/" + Num(id)});
  // Already gone is what the caller wanted, so repeating a delete succeeds.
  if (!st && GHAnswered(st.error(), {"404"})) return Ok();
  return st;
}

// Collects comments page by page and reports how many pages were asked for, counting a failed one.
// With 250 comments it reads 100, 100 and 50 and stops with pages at 3, if the cap allows that
// many.
CommentList ListCommentsDefault(const Context& ctx, const std::string& repository,
                                int64_t number) {
  if (Status g = IssueGuard("ListComments"); !g) return {{}, 1, std::move(g)};
  auto prefix = RepoPath(repository);
  if (!prefix) return {{}, 1, Fail(std::move(prefix).error())};
  CommentList out;
  // The cap bounds the number of calls; comments beyond it are left out without an error.
  for (int64_t page = 1; page <= kListCommentsCap / 100; ++page) {
    std::string path = *prefix + "/issues/" + Num(number) + "/comments?per_page=100";
    if (page > 1) path += "&page=" + Num(page);
    std::vector<GHComment> got;
    Status st = Into(ctx, got, {path});
    // Drops what earlier pages gave, so a partial list cannot be taken for the whole.
    if (!st) return {{}, page, std::move(st)};
    for (const auto& c : got) {
      out.comments.push_back(IssueComment{c.ID, c.User ? c.User->Login : "", c.Body,
                                          IssueTime(c.CreatedAt), IssueTime(c.UpdatedAt)});
    }
    out.pages = page;
    // A short page is the last one. Exactly 100 rows may have more behind them, so a total of 200
    // costs a third, empty request.
    if (got.size() < 100) break;
  }
  return out;
}

// Shared by AddAssignees and RemoveAssignees, which differ in the HTTP method; the name is passed
// on for the guard's message.
Status LoginsCall(const Context& ctx, std::string_view name, std::string_view method,
                  const std::string& repository, int64_t number,
                  const std::vector<std::string>& logins) {
  KESH_TRY(IssueGuard(name));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  std::vector<std::string> args = {"-X", std::string(method),
                                   prefix + "/issues/" + Num(number) + "/assignees"};
  for (const auto& l : logins) {
    args.push_back("-f");
    args.push_back("assignees[]=" + l);
  }
  return GHAPI(ctx, NoRead, args);
}

Status AddLabelsDefault(const Context& ctx, const std::string& repository, int64_t number,
                        const std::vector<std::string>& labels) {
  KESH_TRY(IssueGuard("AddLabels"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  // Comes after the guard and the repository check, so those errors are reported even when there
  // is nothing to add.
  if (labels.empty()) return Ok();
  std::vector<std::string> args = {"-X", "POST", prefix + "/issues/" + Num(number) + "/labels"};
  for (const auto& l : labels) {
    args.push_back("-f");
    args.push_back("labels[]=" + l);
  }
  return GHAPI(ctx, NoRead, args);
}

Status RemoveLabelDefault(const Context& ctx, const std::string& repository, int64_t number,
                          const std::string& label) {
  KESH_TRY(IssueGuard("RemoveLabel"));
  KESH_ASSIGN_OR_RETURN(std::string prefix, RepoPath(repository));
  // The label is part of the path here, not a field, so it must be escaped: "a/b" unescaped would
  // name another path, and escaped it is "a%2Fb".
  Status st = GHAPI(ctx, NoRead,
                    {"-X", "DELETE",
                     prefix + "/issues/" + Num(number) + "/labels/" + EscapeSegment(label)});
  // A label that is not on the issue counts as removed. GitHub also answers 404 for a missing
  // issue, so success does not prove that the issue exists.
  if (!st && GHAnswered(st.error(), {"404"})) return Ok();
  return st;
}

// Creates the label or updates it: with --force gh changes an existing label instead of failing.
// Empty colour and description are left out of the command.
Status EnsureLabelDefault(const Context& ctx, const std::string& repository,
                          const std::string& name, const std::string& color,
                          const std::string& description) {
  KESH_TRY(IssueGuard("EnsureLabel"));
  KESH_ASSIGN_OR_RETURN(GitHubRepo r, IssueRepo(repository));
  std::vector<std::string> args = {"label", "create", name, "--repo",
                                   std::string(GitHubHost) + "/" + r.owner + "/" + r.repo,
                                   "--force"};
  if (!color.empty()) {
    args.push_back("--color");
    args.push_back(color);
  }
  if (!description.empty()) {
    args.push_back("--description");
    args.push_back(description);
  }
  return GHCall(ctx, args).status;
}

// Returns the number of the issue this one duplicates, or 0 when it is not marked as a duplicate.
Result<int64_t> DuplicateOfDefault(const Context& ctx, const std::string& repository,
                                   int64_t number) {
  KESH_TRY(IssueGuard("DuplicateOf"));
  KESH_ASSIGN_OR_RETURN(GitHubRepo r, IssueRepo(repository));
  GHDupAnswer a;
  // The number goes with -F, which makes gh send an integer as the query's Int! demands; owner and
  // name go with -f, so an all-digit name stays a string.
  KESH_TRY(Into(ctx, a,
                {"graphql", "-f", std::string(kDuplicateQuery), "-f", "o=" + r.owner, "-f",
                 "r=" + r.repo, "-F", "n=" + Num(number)}));
  // The order matters, as each test makes the next dereference valid. Any reported error fails the
  // call, even if data came with it.
  if (!a.Errors.empty() || !a.Data || !a.Data->Repository || !a.Data->Repository->Issue) {
    return Fail(Code::kInvalidArgument, "GitHub's answer did not name the issue");
  }
  const auto& dup = a.Data->Repository->Issue->DuplicateOf;
  return dup ? dup->Number : 0;
}

}  // namespace

// Gives "repos/owner/name" without a leading slash; the callers append the rest of the API path to
// it.
Result<std::string> RepoPath(std::string_view repository) {
  KESH_ASSIGN_OR_RETURN(GitHubRepo r, IssueRepo(repository));
  return "repos/" + r.owner + "/" + r.repo;
}

// Builds the path of one page of issues. An open listing keeps GitHub's own order and ignores
// NewestFirst and Since; a full listing is sorted by creation, newest first, or by update, oldest
// first.
std::string IssuePagePath(std::string_view prefix, const IssueQuery& q) {
  std::string path = std::string(prefix) + "/issues?state=" + (q.OpenOnly ? "open" : "all") +
                     "&per_page=100";
  if (!q.OpenOnly) {
    if (q.NewestFirst) {
      path += "&sort=created&direction=desc";
    } else {
      path += "&sort=updated&direction=asc";
      // Since goes with the ascending update order, so a caller can walk forward from the last
      // update it has seen. Escaping turns its colons into "%3A".
      if (!q.Since.empty()) path += "&since=" + EscapeSegment(q.Since);
    }
  }
  // The joined list is escaped as one value, so "bug" and "ui" become "bug%2Cui".
  if (!q.Labels.empty()) path += "&labels=" + EscapeSegment(Join(q.Labels, ","));
  // Pages count from 1, so an unset or negative page becomes the first.
  path += "&page=" + Num(q.Page < 1 ? 1 : q.Page);
  return path;
}

// Turns a page body into issues, dropping pull requests, and finds the newest update time. One bad
// issue row fails the whole page, so that a caller does not move on past a row it never received.
Result<DecodedIssues> DecodeIssues(std::string_view body) {
  std::vector<GHIssue> rows;
  if (Status st = json::DecodeInto(body, rows); !st) {
    return Fail(Wrap(std::move(st).error(), "GitHub's issue page could not be read"));
  }
  DecodedIssues out;
  for (const auto& g : rows) {
    // Done before pull requests are skipped: a page holding nothing else must still move the
    // newest time forward, or a caller using it as Since would fetch the same page again.
    Time updated = IssueTime(g.UpdatedAt);
    if (updated > out.newest) out.newest = updated;
    if (IsPullRequest(g)) continue;
    if (g.Number <= 0 || g.UpdatedAt.empty()) {
      return Fail(Code::kInvalidArgument,
                  "GitHub's issue page held a row with no number or no updated_at");
    }
    out.issues.push_back(CachedOf(g));
  }
  return out;
}

// Looks for a link marked rel="next", quoted or not, in any letter case. A comma inside a URL
// splits that link in two, which does no harm because the rel parameter stays in the last piece.
bool LinkHasNext(std::string_view link) {
  for (const auto& part : Split(link, ",")) {
    auto params = Split(part, ";");
    // Starts at 1 because the piece before the first semicolon is the URL.
    for (size_t i = 1; i < params.size(); ++i) {
      std::string p = ReplaceAll(TrimSpace(params[i]), " ", "");
      if (EqualFold(p, "rel=\"next\"") || EqualFold(p, "rel=next")) return true;
    }
  }
  return false;
}

// Takes the last two path segments in lower case: a URL ending in "/repos/Octo/Hello/" gives
// "octo/hello". The slashes are trimmed first, since a trailing one would leave an empty name;
// text with too few segments gives "".
std::string RepositoryOfURL(std::string_view url) {
  auto parts = Split(Trim(url, "/"), "/");
  if (parts.size() < 2) return "";
  const auto& owner = parts[parts.size() - 2];
  const auto& name = parts.back();
  if (owner.empty() || name.empty()) return "";
  return ToLower(owner + "/" + name);
}

// Returns the callable itself, so callers write AskIssuePage()(ctx, repository, query) and a test
// can assign a replacement. It is created on first use and not freed. Assigning takes no lock, so
// do it while no other thread is calling. The accessors below work the same way.
AskIssuePageFn& AskIssuePage() {
  static auto* f = new AskIssuePageFn(AskIssuePageDefault);
  return *f;
}
ReadIssueFn& ReadIssue() {
  static auto* f = new ReadIssueFn(ReadIssueDefault);
  return *f;
}
IssueAssigneesFn& IssueAssignees() {
  static auto* f = new IssueAssigneesFn(IssueAssigneesDefault);
  return *f;
}
RepoIsPrivateFn& RepoIsPrivate() {
  static auto* f = new RepoIsPrivateFn(RepoIsPrivateDefault);
  return *f;
}
ViewerLoginFn& ViewerLogin() {
  static auto* f = new ViewerLoginFn(ViewerLoginDefault);
  return *f;
}
CreateIssueFn& CreateIssue() {
  static auto* f = new CreateIssueFn(CreateIssueDefault);
  return *f;
}
EditIssueFn& EditIssue() {
  static auto* f = new EditIssueFn(EditIssueDefault);
  return *f;
}
RewordIssueFn& RewordIssue() {
  static auto* f = new RewordIssueFn(RewordIssueDefault);
  return *f;
}
CloseAsDuplicateFn& CloseAsDuplicate() {
  static auto* f = new CloseAsDuplicateFn(CloseAsDuplicateDefault);
  return *f;
}
CommentIssueFn& CommentIssue() {
  static auto* f = new CommentIssueFn(CommentIssueDefault);
  return *f;
}
EditCommentFn& EditComment() {
  static auto* f = new EditCommentFn(EditCommentDefault);
  return *f;
}
DeleteCommentFn& DeleteComment() {
  static auto* f = new DeleteCommentFn(DeleteCommentDefault);
  return *f;
}
ListCommentsFn& ListComments() {
  static auto* f = new ListCommentsFn(ListCommentsDefault);
  return *f;
}
// The lambda fixes the guard name and the method, leaving the signature that both assignee
// operations share.
LoginsFn& AddAssignees() {
  static auto* f = new LoginsFn([](Ctx ctx, Repo repo, int64_t n, const auto& logins) {
    return LoginsCall(ctx, "AddAssignees", "POST", repo, n, logins);
  });
  return *f;
}
LoginsFn& RemoveAssignees() {
  static auto* f = new LoginsFn([](Ctx ctx, Repo repo, int64_t n, const auto& logins) {
    return LoginsCall(ctx, "RemoveAssignees", "DELETE", repo, n, logins);
  });
  return *f;
}
// Uses the same callable type as the assignee operations, because labels too are passed as a list
// of strings.
LoginsFn& AddLabels() {
  static auto* f = new LoginsFn(AddLabelsDefault);
  return *f;
}
RemoveLabelFn& RemoveLabel() {
  static auto* f = new RemoveLabelFn(RemoveLabelDefault);
  return *f;
}
EnsureLabelFn& EnsureLabel() {
  static auto* f = new EnsureLabelFn(EnsureLabelDefault);
  return *f;
}
DuplicateOfFn& DuplicateOf() {
  static auto* f = new DuplicateOfFn(DuplicateOfDefault);
  return *f;
}

// The clock is borrowed and must outlive its use; null brings back the real time. A login
// remembered earlier keeps its old stamp, so clear it with ForgetViewerLoginForTests when changing
// clocks.
void SetViewerClockForTests(const Clock* clock) {
  std::lock_guard lock(TheViewer().mu);
  TheViewer().clock = clock;
}

// Makes the next ViewerLogin call ask GitHub again; the clock that was set stays in place.
void ForgetViewerLoginForTests() {
  std::lock_guard lock(TheViewer().mu);
  TheViewer().login.clear();
  TheViewer().at = Time{};
}

// Compares an "owner/name" with the repository that GitHubRepository resolves, ignoring case as
// GitHub does. An empty name or an unresolved repository matches nothing.
bool SameGitHubRepository(std::string_view owner_name, std::string_view repository) {
  GitHubRepo r = GitHubRepository(repository);
  return r.ok && !owner_name.empty() && EqualFold(owner_name, r.owner + "/" + r.repo);
}

// Tells whether some remote-tracking branch contains the commit. Git answers from the local clone
// without fetching, so the result is as fresh as the last fetch. False also covers a failed git
// call and is no proof that the commit is unpushed.
bool CommitOnRemote(const Context& ctx, const std::string& folder, const std::string& hash) {
  // A hash starting with "-" would be read by git as an option.
  if (folder.empty() || hash.empty() || HasPrefix(hash, "-")) return false;
  auto out = GitContext(ctx, folder, {"branch", "-r", "--contains", hash});
  return out && !TrimSpace(*out).empty();
}

// Gives the full hash of the latest commit that touched the path, or "" when there is none or git
// fails.
std::string LastCommitOf(const Context& ctx, const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return "";
  // The "--" makes git take what follows as a path, even if it looks like a branch or an option.
  auto out = GitContext(ctx, folder, {"log", "-1", "--format=%H", "--", path});
  return out ? std::string(TrimSpace(*out)) : "";
}

}  // namespace kesh::outputs
