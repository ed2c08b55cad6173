/*
 * Drives the issue calls through a fake gh that is the only folder on PATH, and checks both
 * directions: the exact arguments a call hands to gh, and what it makes of a canned answer.
 * Answers are queued before a call and the recorded calls are read after it, so the tests also
 * count how many children ran. The viewer login cache and its clock outlive a single test, which
 * is why tests that touch them reset them. The last test needs no gh and works on real git
 * repositories in a temporary folder.
 */
#include "forge/issue_calls.h"

#include <gtest/gtest.h>

#include "forge/gh_run.h"
#include "forge/testing/fake_gh.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"

namespace kesh::outputs {
namespace {

using ghfake::FakeGH;
using ghfake::GHTestEnv;
using V = std::vector<std::string>;

// A repository id, not a path: the calls turn it into "repos/octo/app" for REST and
// "github.com/octo/app" for gh's own subcommands.
constexpr const char* kIssueRepo = "remote:github.com/octo/app";
// With -i gh prints the status line and headers ahead of the body, and the entity tag, Link and
// rate limit are read from there.
const V kIssueAPI = {"api", "-i", "--hostname", "github.com"};

V IssueApi(V rest) {
  V out = kIssueAPI;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Drops the value so that calls with different result types fit the one Status() column of the
// case table.
template <class T>
Status AsStatus(Result<T> r) {
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

// The lone "\r\n" ends the header block, so each header passed in must bring its own line ending.
// Without headers the result is the status line, an empty line and the body.
std::string IssueAnswer(std::string body, std::string headers = "") {
  return "HTTP/2.0 200 OK\r\n" + headers + "\r\n" + body;
}

// The nulls are deliberate test input for optional fields, and "Octo/App" is in mixed case so that
// the lower-casing of the repository name shows.
constexpr const char* kIssueJSON =
    R"({"number":7,"node_id":"I_7","html_url":"https://github.com/octo/app/issues/7",
    "state":"open","state_reason":null,"title":"Fix it","body":null,"user":{"login":"ann"},
    "labels":[{"name":"kesh"},{"name":"bug"}],"assignees":[{"login":"bo"}],
    "updated_at":"2026-03-02T10:00:00Z","created_at":"2026-03-01T09:00:00Z","comments":3,
    "closed_at":null,"closed_by":null,"repository_url":"https://api.github.com/repos/Octo/App"})";

class IssueCallsTest : public ::testing::Test {
 protected:
  IssueCallsTest() : gh_(env_.Folder("gh")) { env_.SetPath({gh_.dir()}); }
  V LastArgv() {
    auto calls = gh_.Calls();
    return calls.empty() ? V{} : calls.back().argv;
  }
  // Must stay above gh_: members are built in declaration order, and gh_ is built from a folder
  // that env_ provides.
  GHTestEnv env_;
  FakeGH gh_;
  Context ctx_ = Context::Background();
};

// Each row makes one call and compares the whole argument list, so a changed order or an extra
// flag fails as surely as a wrong value.
TEST_F(IssueCallsTest, EveryCallSendsItsArguments) {
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string answer;
    V argv;
  } cases[] = {
      {"page, tagged",
       [&] {
         // Labels are joined with a comma and then percent-encoded, so "kesh" and "a b" become
         // kesh%2Ca%20b. The tag keeps its own quotes inside the If-None-Match header.
         return AsStatus(AskIssuePage()(ctx_, kIssueRepo, {{"kesh", "a b"}, "2026-03-01T00:00:00Z", "\"t1\"", 1}));
       },
       IssueAnswer("[]"),
       IssueApi({"repos/octo/app/issues?state=all&per_page=100&sort=updated&direction=asc&since=2026-03-01T00%3A00%3A00Z&labels=kesh%2Ca%20b&page=1",
            "-H", "If-None-Match: \"t1\""})},
      {"page, open sweep",
       [&] {
         // OpenOnly wins over the rest: Since and NewestFirst are both set here, yet neither
         // reaches the address. Page 0 is sent as page 1, and an empty tag sends no header.
         return AsStatus(AskIssuePage()(ctx_, kIssueRepo, {{}, "ignored", "", 0, true, true}));
       },
       IssueAnswer("[]"), IssueApi({"repos/octo/app/issues?state=open&per_page=100&page=1"})},
      {"page, newest first",
       [&] {
         // NewestFirst switches the sort from updated ascending to created descending. An empty
         // Since leaves its parameter out altogether.
         return AsStatus(AskIssuePage()(ctx_, kIssueRepo, {{"kesh"}, "", "", 3, false, true}));
       },
       IssueAnswer("[]"),
       IssueApi({"repos/octo/app/issues?state=all&per_page=100&sort=created&direction=desc&labels=kesh&page=3"})},
      {"read", [&] { return AsStatus(ReadIssue()(ctx_, kIssueRepo, 7)); },
       IssueAnswer(kIssueJSON), IssueApi({"repos/octo/app/issues/7"})},
      {"assignees", [&] { return AsStatus(IssueAssignees()(ctx_, kIssueRepo, 7)); },
       IssueAnswer(kIssueJSON), IssueApi({"repos/octo/app/issues/7"})},
      {"private", [&] { return AsStatus(RepoIsPrivate()(ctx_, kIssueRepo)); },
       IssueAnswer(R"({"private":true})"), IssueApi({"repos/octo/app"})},
      {"viewer", [&] { return AsStatus(ViewerLogin()(ctx_)); },
       IssueAnswer(R"({"login":"me"})"), IssueApi({"user"})},
      {"create",
       [&] {
         // The leading @ checks that text goes out with -f, which sends it as it stands. Under -F
         // gh would take "@title" as the name of a file to read.
         return AsStatus(CreateIssue()(ctx_, kIssueRepo, {"@title", "body", {"kesh", "x"}}));
       },
       IssueAnswer(kIssueJSON),
       IssueApi({"-X", "POST", "repos/octo/app/issues", "-f", "title=@title", "-f", "body=body", "-f",
            "labels[]=kesh", "-f", "labels[]=x"})},
      {"edit, empty title", [&] { return EditIssue()(ctx_, kIssueRepo, 7, {"", std::nullopt, "closed", "completed"}); },
       IssueAnswer("{}"),
       IssueApi({"-X", "PATCH", "repos/octo/app/issues/7", "-f", "title=", "-f", "state=closed", "-f",
            "state_reason=completed"})},
      {"edit, nothing given", [&] { return EditIssue()(ctx_, kIssueRepo, 7, {}); }, IssueAnswer("{}"),
       IssueApi({"-X", "PATCH", "repos/octo/app/issues/7"})},
      {"reword", [&] { return AsStatus(RewordIssue()(ctx_, kIssueRepo, 7, "T", "B")); },
       IssueAnswer(kIssueJSON),
       IssueApi({"-X", "PATCH", "repos/octo/app/issues/7", "-f", "title=T", "-f", "body=B"})},
      {"duplicate close", [&] { return CloseAsDuplicate()(ctx_, kIssueRepo, 7, 3); }, "",
       V{"issue", "close", "7", "--repo", "github.com/octo/app", "--reason", "duplicate",
         "--duplicate-of", "3"}},
      {"comment", [&] { return AsStatus(CommentIssue()(ctx_, kIssueRepo, 7, "hi")); },
       IssueAnswer(R"({"id":9000000001})"),
       IssueApi({"-X", "POST", "repos/octo/app/issues/7/comments", "-f", "body=hi"})},
      {"edit comment", [&] { return EditComment()(ctx_, kIssueRepo, 11, "b2"); }, IssueAnswer("{}"),
       IssueApi({"-X", "PATCH", "repos/octo/app/issues/comments/11", "-f", "body=b2"})},
      {"delete comment", [&] { return DeleteComment()(ctx_, kIssueRepo, 11); }, IssueAnswer(""),
       IssueApi({"-X", "DELETE", "repos/octo/app/issues/comments/11"})},
      {"list comments", [&] { return ListComments()(ctx_, kIssueRepo, 7).status; }, IssueAnswer("[]"),
       IssueApi({"repos/octo/app/issues/7/comments?per_page=100"})},
      {"add assignees", [&] { return AddAssignees()(ctx_, kIssueRepo, 7, {"bo", "cy"}); }, IssueAnswer("{}"),
       IssueApi({"-X", "POST", "repos/octo/app/issues/7/assignees", "-f", "assignees[]=bo", "-f",
            "assignees[]=cy"})},
      {"remove assignees, none", [&] { return RemoveAssignees()(ctx_, kIssueRepo, 7, {}); },
       IssueAnswer("{}"), IssueApi({"-X", "DELETE", "repos/octo/app/issues/7/assignees"})},
      {"add labels", [&] { return AddLabels()(ctx_, kIssueRepo, 7, {"kesh"}); }, IssueAnswer("{}"),
       IssueApi({"-X", "POST", "repos/octo/app/issues/7/labels", "-f", "labels[]=kesh"})},
      {"remove label", [&] { return RemoveLabel()(ctx_, kIssueRepo, 7, "needs review/x"); },
       IssueAnswer(""), IssueApi({"-X", "DELETE", "repos/octo/app/issues/7/labels/needs%20review%2Fx"})},
      {"ensure label, no colour", [&] { return EnsureLabel()(ctx_, kIssueRepo, "kesh", "", "Kesh work"); },
       "", V{"label", "create", "kesh", "--repo", "github.com/octo/app", "--force",
             "--description", "Kesh work"}},
      {"ensure label", [&] { return EnsureLabel()(ctx_, kIssueRepo, "kesh", "ededed", ""); }, "",
       V{"label", "create", "kesh", "--repo", "github.com/octo/app", "--force", "--color",
         "ededed"}},
      {"duplicate of", [&] { return AsStatus(DuplicateOf()(ctx_, kIssueRepo, 7)); },
       IssueAnswer(R"({"data":{"repository":{"issue":{"duplicateOf":{"number":3}}}}})"),
       IssueApi({"graphql", "-f",
            "query=query($o:String!,$r:String!,$n:Int!){repository(owner:$o,name:$r){issue(number:$n){stateReason duplicateOf{number}}}}",
            "-f", "o=octo", "-f", "r=app", "-F", "n=7"})},
  };
  // A login cached by an earlier test would answer the viewer row without running gh, and the
  // count of one new call per row would fail.
  ForgetViewerLoginForTests();
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh_.Answer({.out = c.answer});
    Status st = c.call();
    EXPECT_TRUE(st) << st.error().text();
    auto calls = gh_.Calls();
    // Fatal on purpose: with no new call, the comparison below would look at the previous row's
    // arguments, or at the back of an empty list.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().argv, c.argv);
    before = calls.size();
  }
  // No labels: no call at all.
  EXPECT_TRUE(AddLabels()(ctx_, kIssueRepo, 7, {}));
  // An empty label list is answered without gh, unlike RemoveAssignees, whose row with an empty
  // list above still expects a DELETE.
  EXPECT_EQ(gh_.Calls().size(), before);
}

TEST_F(IssueCallsTest, AnswersDecodeAndChecksHold) {
  gh_.Answer({.out = IssueAnswer(kIssueJSON)});
  auto read = ReadIssue()(ctx_, kIssueRepo, 7);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->Found);
  EXPECT_EQ(read->Repository, "octo/app");
  const CachedIssue& i = read->Issue;
  EXPECT_EQ(i.Number, 7);
  EXPECT_EQ(i.Author, "ann");
  EXPECT_EQ(i.Labels, (V{"kesh", "bug"}));
  EXPECT_EQ(i.Assignees, V{"bo"});
  EXPECT_EQ(i.UpdatedAt, FromCivil(2026, 3, 2, 10, 0));
  // A null closed_at becomes the zero Time, not a decoding error.
  EXPECT_TRUE(IsZero(i.ClosedAt));
  EXPECT_EQ(i.Comments, 3);

  struct Gone {
    std::string name, err;
  } gone[] = {{"deleted", "HTTP 410: Gone"}, {"missing", "HTTP 404: Not Found"}};
  // Both 404 and 410 count as an answer, that the issue isn't there: the call succeeds with Found
  // false, and callers must look at Found before using Issue.
  for (const auto& g : gone) {
    SCOPED_TRACE(g.name);
    gh_.Answer({.err = g.err + " (https://api.github.com/repos/octo/app/issues/7)\n", .exit = 1});
    auto r = ReadIssue()(ctx_, kIssueRepo, 7);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->Found);
  }
  // GitHub serves pull requests from the issues address too. A row with a pull_request member is
  // therefore reported as not found, even though gh succeeded.
  gh_.Answer({.out = IssueAnswer(R"({"number":8,"pull_request":{"url":"x"},"updated_at":"2026-03-02T10:00:00Z"})")});
  auto pr = ReadIssue()(ctx_, kIssueRepo, 8);
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->Found);

  // A null must fail instead of reading as false, or a repository of unknown visibility would pass
  // for a public one.
  gh_.Answer({.out = IssueAnswer(R"({"private":null})")});
  auto priv = RepoIsPrivate()(ctx_, kIssueRepo);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().text(), "GitHub's answer did not say whether the repository is private");

  // This one answer serves all three calls below. Removing something already gone counts as
  // success, since the wanted end state holds, but an edit has nothing left to change and reports
  // kErrCommentGone.
  gh_.Answer({.err = "HTTP 404: Not Found\n", .exit = 1});
  EXPECT_TRUE(RemoveLabel()(ctx_, kIssueRepo, 7, "x"));
  EXPECT_TRUE(DeleteComment()(ctx_, kIssueRepo, 11));
  Status edit = EditComment()(ctx_, kIssueRepo, 11, "b");
  ASSERT_FALSE(edit);
  EXPECT_TRUE(Is(edit.error(), kErrCommentGone));

  // An error answer with no data must not look like "not a duplicate", which is the value 0
  // checked further down; there value_or(-1) keeps a failure apart from that 0.
  gh_.Answer({.out = IssueAnswer(R"({"errors":[{"message":"no"}]})")});
  auto dup = DuplicateOf()(ctx_, kIssueRepo, 7);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "GitHub's answer did not name the issue");
  gh_.Answer({.out = IssueAnswer(R"({"data":{"repository":{"issue":{"duplicateOf":null}}}})")});
  EXPECT_EQ(DuplicateOf()(ctx_, kIssueRepo, 7).value_or(-1), 0);
}

TEST_F(IssueCallsTest, PagesTagsAndLinks) {
  // gh exits with 1 on a 304, so the exit code alone would make an unchanged page a failure.
  gh_.Answer({.out = "HTTP/2.0 304 Not Modified\r\nX-RateLimit-Remaining: 4990\r\n\r\n",
              .err = "HTTP 304\n", .exit = 1});
  auto same = AskIssuePage()(ctx_, kIssueRepo, {{}, "", "\"t1\"", 1});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(same->Unchanged);
  // The 304 carried no ETag header, so this is the tag that was sent; the caller can store it
  // without losing its place.
  EXPECT_EQ(same->ETag, "\"t1\"");
  EXPECT_EQ(same->Remaining, "4990");
  EXPECT_TRUE(same->Issues.empty());

  // Pull requests are left out of Issues but still move NewestUpdated. A page holding nothing else
  // ends at 4 March, the later of the two rows, so a reader that continues from that time still
  // gets past it.
  gh_.Answer({.out = IssueAnswer(
                  R"([{"number":5,"pull_request":{},"updated_at":"2026-03-03T00:00:00Z"},
                      {"number":6,"pull_request":{},"updated_at":"2026-03-04T00:00:00Z"}])",
                  "ETag: \"t2\"\r\nLink: <https://x?page=2>; rel = \" next \"\r\n")});
  auto prs = AskIssuePage()(ctx_, kIssueRepo, {});
  ASSERT_TRUE(prs) << prs.error().text();
  EXPECT_TRUE(prs->Issues.empty());
  EXPECT_EQ(prs->NewestUpdated, FromCivil(2026, 3, 4));
  EXPECT_EQ(prs->ETag, "\"t2\"");
  // The header writes rel = " next ", so spaces around the equals sign and inside the quotes must
  // be tolerated.
  EXPECT_TRUE(prs->HasNext);

  // One incomplete row fails the whole page; skipping it quietly would lose an issue from the
  // mirror.
  gh_.Answer({.out = IssueAnswer(R"([{"number":5}])")});
  auto bad = AskIssuePage()(ctx_, kIssueRepo, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "GitHub's issue page held a row with no number or no updated_at");

  // The relation may stand unquoted, in upper case, after other parameters or on a later link. The
  // last check shows that rel=next without an address in angle brackets is no link.
  EXPECT_TRUE(LinkHasNext("<a>; rel=\"prev\", <b>; rel=next"));
  EXPECT_TRUE(LinkHasNext("<b>; type=x; REL=\"NEXT\""));
  EXPECT_FALSE(LinkHasNext("<b>; rel=\"last\""));
  EXPECT_FALSE(LinkHasNext("rel=next"));
}

TEST_F(IssueCallsTest, CommentsStopAtTenPages) {
  auto page = [](int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      body += R"({"id":)" + std::to_string(i + 1) + R"(,"user":{"login":"a"},"body":"b"})";
    }
    return IssueAnswer(body + "]");
  };
  // A full page of 100 doesn't tell whether more follow, so a second page is asked for. Its empty
  // answer ends the list and still counts, giving two pages.
  gh_.Answer({.out = page(100)});
  gh_.Answer({.out = page(0)});
  CommentList hundred = ListComments()(ctx_, kIssueRepo, 7);
  ASSERT_TRUE(hundred.status);
  EXPECT_EQ(hundred.comments.size(), 100u);
  EXPECT_EQ(hundred.pages, 2);
  EXPECT_EQ(gh_.Calls().back().argv.back(), "repos/octo/app/issues/7/comments?per_page=100&page=2");

  // Fifteen full pages are on offer but only ten are read: 10 x 100 is the cap of 1000 comments.
  // With the two calls made before, that gives 12.
  for (int i = 0; i < 15; ++i) gh_.Answer({.out = page(100)});
  CommentList many = ListComments()(ctx_, kIssueRepo, 7);
  EXPECT_EQ(many.comments.size(), 1000u);
  EXPECT_EQ(many.pages, 10);
  EXPECT_EQ(gh_.Calls().size(), 12u);
}

TEST_F(IssueCallsTest, AnotherForgeRunsNoGhAndTheLoginIsKeptAnHour) {
  // Another host, a ".." in place of the owner, and an id that is no remote at all. The ".."
  // matters because the owner becomes part of a REST path.
  for (const char* repo : {"remote:gitlab.com/o/r", "remote:github.com/../r", "git:/x"}) {
    SCOPED_TRACE(repo);
    auto r = ReadIssue()(ctx_, repo, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "repository has no supported GitHub origin");
    EXPECT_FALSE(EnsureLabel()(ctx_, repo, "x", "", ""));
    EXPECT_FALSE(CloseAsDuplicate()(ctx_, repo, 1, 2));
  }
  EXPECT_TRUE(gh_.Calls().empty());

  kesh::testing::FakeClock clock(FromCivil(2026, 3, 2, 10, 0));
  SetViewerClockForTests(&clock);
  ForgetViewerLoginForTests();
  gh_.Answer({.out = IssueAnswer(R"({"login":"me"})")});
  EXPECT_EQ(ViewerLogin()(ctx_).value_or(""), "me");
  clock.Advance(59 * kMinute);
  EXPECT_EQ(ViewerLogin()(ctx_).value_or(""), "me");
  EXPECT_EQ(gh_.Calls().size(), 1u);
  // Exactly 60 minutes after the login was fetched it already counts as stale, so gh runs a second
  // time; at 59 minutes it did not.
  clock.Advance(kMinute);
  EXPECT_EQ(ViewerLogin()(ctx_).value_or(""), "me");
  EXPECT_EQ(gh_.Calls().size(), 2u);
  // The cache holds a pointer to the local clock, so it must go back to the system clock before
  // this function returns.
  SetViewerClockForTests(nullptr);
  ForgetViewerLoginForTests();
}

TEST(IssueFacts, RepositoriesAndCommitsOnTheRemote) {
  EXPECT_TRUE(SameGitHubRepository("Octo/App", kIssueRepo));
  // An empty name matches no repository.
  EXPECT_FALSE(SameGitHubRepository("", kIssueRepo));
  EXPECT_FALSE(SameGitHubRepository("octo/app", "remote:gitlab.com/octo/app"));
  EXPECT_EQ(RepositoryOfURL("https://api.github.com/repos/Octo/App/"), "octo/app");
  EXPECT_EQ(RepositoryOfURL("app"), "");

  kesh::testing::TempDir tmp;
  std::string bare = tmp.Sub("origin.git");
  std::string repo = tmp.Sub("repo");
  kesh::testing::Git(tmp.path(), {"init", "-q", "--bare", bare});
  kesh::testing::InitRepo(repo);
  kesh::testing::Git(repo, {"remote", "add", "origin", bare});
  kesh::testing::Git(repo, {"push", "-q", "origin", "HEAD:main"});
  // CommitOnRemote asks about remote-tracking branches, which exist in this clone only once it has
  // exchanged refs with origin.
  kesh::testing::Git(repo, {"fetch", "-q", "origin"});
  std::string pushed = kesh::testing::Git(repo, {"rev-parse", "HEAD"});
  // rev-parse ends its output with a newline, which would make the comparisons with a bare hash
  // fail.
  pushed.pop_back();
  kesh::testing::WriteFile(repo + "/a.txt", "a");
  kesh::testing::Git(repo, {"add", "a.txt"});
  kesh::testing::Git(repo, {"commit", "-q", "-m", "local"});
  std::string local = kesh::testing::Git(repo, {"rev-parse", "HEAD"});
  local.pop_back();
  const Context& ctx = Context::Background();
  EXPECT_TRUE(CommitOnRemote(ctx, repo, pushed));
  EXPECT_FALSE(CommitOnRemote(ctx, repo, local));
  // Git would read a leading dash as an option, so such a hash has to come out as not on the
  // remote.
  EXPECT_FALSE(CommitOnRemote(ctx, repo, "-x"));
  EXPECT_EQ(LastCommitOf(ctx, repo, "a.txt"), local);
  EXPECT_EQ(LastCommitOf(ctx, repo, "none.txt"), "");
}

}  // namespace
}  // namespace kesh::outputs
