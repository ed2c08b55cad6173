/*
 * Checks discovery from the forge's JSON to the stored scan record. Node and Page build response
 * bodies that the tests decode directly or have a fake gh print, so the real argument list and
 * header handling are covered too. The walk test chains the calls as a poller does: PageDue picks
 * the cursor, AskPRPage fetches, and ApplyDiscoveryPage files the page and sets up the next pass.
 * The remaining tests set scan records and times by hand to pin the scheduling and back-off rules,
 * and fork a process to hold the poll lock.
 */
#include "forge/pr_discovery.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "forge/gh_pr.h"
#include "forge/gh_run.h"
#include "forge/testing/fake_gh.h"
#include "supervise/breaker.h"
#include "supervise/errors.h"

namespace kesh::outputs {
namespace {

// Written in lower case, while Node and Page spell the repository Octo/App and octo/APP, so a
// comparison that minds case would fail the tests.
const std::string kRepo = "remote:github.com/octo/app";

// The title and head SHA carry blanks on purpose, to show which fields are trimmed. extra is added
// as further members at the end, so a case can repeat a key such as "state" with a bad value and
// leave the rest of the node valid.
std::string Node(int n, std::string repo = "Octo/App", std::string extra = "") {
  return R"({"number":)" + std::to_string(n) + R"(,"url":"https://github.com/)" + repo + "/pull/" +
         std::to_string(n) + R"(","title":" T )" + std::to_string(n) +
         R"( ","state":"OPEN","mergeable":"MERGEABLE","headRefOid":" abc ","isDraft":false,)"
         R"("createdAt":"2026-03-01T00:00:00Z","headRefName":"b)" +
         std::to_string(n) + R"(","headRepository":{"nameWithOwner":"Fork/App"},"repository":{"nameWithOwner":")" +
         repo + R"("},"author":{"login":"ann"})" + extra + "}";
}

// totalCount follows the nodes given, so it agrees with the list even on an empty page; name is
// the repository the response claims to describe.
std::string Page(const std::vector<std::string>& nodes, bool next, std::string cursor,
                 std::string name = "octo/APP") {
  std::string list;
  for (const std::string& n : nodes) list += (list.empty() ? "" : ",") + n;
  return R"({"data":{"viewer":{"login":" me "},"repository":{"nameWithOwner":")" + name +
         R"(","pullRequests":{"totalCount":)" + std::to_string(nodes.size()) + R"(,"pageInfo":{"hasNextPage":)" +
         (next ? "true" : "false") + R"(,"endCursor":")" + cursor + R"("},"nodes":[)" + list + "]}}}}";
}

TEST(DecodePRPage, AcceptsOnlyTheAskedRepositoryInFull) {
  Result<PRPage> page = DecodePRPage(kRepo, Page({Node(1), Node(2)}, true, "c1"));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->HasNext);
  EXPECT_EQ(page->EndCursor, "c1");
  EXPECT_EQ(page->Viewer, "me");
  ASSERT_EQ(page->PRs.size(), 2u);
  const DiscoveredPR& pr = page->PRs[0];
  // The node said Octo/App; the address comes out in canonical lower case, the form under which
  // records are looked up.
  EXPECT_EQ(pr.URL, "https://github.com/octo/app/pull/1");
  EXPECT_EQ(pr.State, "open");
  EXPECT_EQ(pr.Mergeable, "mergeable");
  EXPECT_EQ(pr.HeadSHA, "abc");
  EXPECT_EQ(pr.Draft, std::optional<bool>(false));
  EXPECT_EQ(pr.Discovery.Title, " T 1 ");  // as the forge gave it
  EXPECT_EQ(pr.Discovery.HeadRepositoryID, "remote:github.com/fork/app");
  EXPECT_EQ(pr.Discovery.Author, "ann");
  EXPECT_EQ(pr.Discovery.Source, "repository_sweep");
  // The head lives in fork/app while the pull request belongs to octo/app.
  EXPECT_FALSE(FromOwnRepository(&pr.Discovery));

  // An empty page is valid as the last one, as for a repository with no open pull requests. The
  // same empty page with a next page is refused below.
  const Result<PRPage> last = DecodePRPage(kRepo, Page({}, false, ""));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->PRs.empty());

  std::vector<std::string> many;
  // One more than the 100 a page may hold; the next test shows that exactly 100 pass.
  for (int i = 1; i <= 101; ++i) many.push_back(Node(i));
  struct Case {
    const char* name;
    std::string body;
  };
  // Apart from the bodies that are no page at all, each case spoils one thing in an otherwise
  // acceptable page, so a refusal points at that one check.
  const Case refused[] = {
      {"not JSON", "<html>"},
      {"another repository", Page({Node(1)}, false, "", "octo/other")},
      {"a node of another repository", Page({Node(1, "octo/other")}, false, "")},
      {"next page without a cursor", Page({Node(1)}, true, "")},
      {"next page without nodes", Page({}, true, "c")},
      {"101 nodes", Page(many, false, "")},
      {"an unknown state", Page({Node(1, "Octo/App", R"(,"state":"DRAFT")")}, false, "")},
      {"no head branch", Page({Node(1, "Octo/App", R"(,"headRefName":"")")}, false, "")},
      {"a number not in the address", Page({Node(1, "Octo/App", R"(,"number":2)")}, false, "")},
      {"no repository", R"({"data":{"repository":null}})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Result<PRPage> r = DecodePRPage(kRepo, c.body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrForgeShape));
    EXPECT_EQ(SafeForgeError(r.error()), "the forge response was incomplete or malformed");
  }
  // Only the first message counts, and its own words do not reach the error text: they are
  // replaced by a general phrase.
  const Result<PRPage> errors =
      DecodePRPage(kRepo, R"({"errors":[{"message":"Could not resolve to a Repository"},{"message":"x"}]})");
  ASSERT_FALSE(errors);
  EXPECT_EQ(errors.error().text(), "forge query failed: the forge request failed");
}

TEST(AskPRPage, SendsTheExactQueryAndACursorOnlyWhenGiven) {
  ghfake::GHTestEnv env;
  ghfake::FakeGH gh(env.Folder("gh"));
  // PATH holds just the fake's folder, so no installed gh can be run by mistake.
  env.SetPath({gh.dir()});
  std::vector<std::string> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(Node(i));
  gh.Answer({.out = "HTTP/2.0 200 OK\r\nX-RateLimit-Remaining: 4000\r\n\r\n" + Page(hundred, true, "Y3Vyc29y")});
  Result<PRPage> page = AskPRPage()(Context::Background(), kRepo, "");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->PRs.size(), 100u);
  // A body that cannot be decoded still comes with a header asking for a pause. The shape error
  // has to carry that request, or the next try would come too early.
  gh.Answer({.out = "HTTP/2.0 200 OK\r\nRetry-After: 60\r\n\r\nnot json"});
  // Taken before the call, so the retry time can be checked as a lower bound of 60 seconds however
  // long the call takes.
  const Time before = Now();
  Result<PRPage> bad = AskPRPage()(Context::Background(), kRepo, "Y3Vyc29y");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrForgeShape));
  EXPECT_GE(ForgeRetryAt(bad.error(), before), before + 60 * kSecond);

  const std::vector<ghfake::FakeCall> calls = gh.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string> front = {"api", "graphql", "--include", "--hostname", "github.com",
                                          "-f",  "query=" + std::string(kPRPageQuery),
                                          "-f",  "owner=octo", "-f", "name=app"};
  EXPECT_EQ(calls[0].argv, front);
  std::vector<std::string> next = front;
  // The continuation differs from the front page by this one trailing argument; a front page sends
  // no cursor at all, not an empty one.
  next.insert(next.end(), {"-f", "cursor=Y3Vyc29y"});
  EXPECT_EQ(calls[1].argv, next);
  EXPECT_EQ(AskPRPage()(Context::Background(), "remote:gitlab.com/a/b", "").error().text(),
            "repository has no supported GitHub origin");
}

TEST(AskPRPage, AFakeGhsPagesWalkTheRepositoryAndFileEveryPullRequest) {
  ghfake::GHTestEnv env;
  ghfake::FakeGH gh(env.Folder("gh"));
  env.SetPath({gh.dir()});
  // Opened by the viewer under another case, so every one is filed.
  auto mine = [](std::string page) {
    // 13 is the length of the searched text, quotes included. The replacement no longer contains
    // it, so the loop ends once every author is changed; the viewer's login has another value and
    // stays.
    for (size_t at; (at = page.find(R"("login":"ann")")) != std::string::npos;)
      page.replace(at, 13, R"("login":"ME")");
    return page;
  };
  std::vector<std::string> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(Node(i));
  gh.Answer({.out = "HTTP/2.0 200 OK\r\n\r\n" + mine(Page(hundred, true, "c1"))});
  gh.Answer({.out = "HTTP/2.0 200 OK\r\n\r\n" + mine(Page({Node(101)}, false, ""))});

  State st = NewState();
  const Time t0 = FromUnix(1'800'000'000);
  const HandoffHeads none = NoHandoffs();
  // The first pass reads the front page and the second follows its cursor, with the clock held at
  // t0 in both.
  for (int pass = 0; pass < 2; ++pass) {
    const PRDiscoveryScan* scan =
        st.PRDiscoveryScans && st.PRDiscoveryScans->contains(kRepo) ? st.PRDiscoveryScans->at(kRepo).get() : nullptr;
    // PageDue never calls a null scan due, so a repository without a record yet is asked about
    // through a blank one.
    PRDiscoveryScan fresh;
    const auto [cursor, continuation, due] = PageDue(scan ? scan : &fresh, t0, 20 * kSecond);
    ASSERT_TRUE(due);
    EXPECT_EQ(continuation, pass == 1);
    Result<PRPage> page = AskPRPage()(Context::Background(), kRepo, cursor);
    ASSERT_TRUE(page) << page.error().text();
    // The request time and the filing time are a second apart so that the check on FullScanAt
    // below can tell them apart: it takes the filing time.
    ApplyDiscoveryPage(st, kRepo, *page, continuation, t0, t0 + kSecond, &none);
    const PRDiscoveryScan& after = *st.PRDiscoveryScans->at(kRepo);
    if (pass == 0) {
      EXPECT_TRUE(after.NeedContinuation);
      EXPECT_EQ(after.Cursor, "c1");
      EXPECT_EQ(after.NextKind, "continuation");
    } else {
      EXPECT_FALSE(after.NeedContinuation);
      EXPECT_EQ(after.FullScanAt, t0 + kSecond);
      EXPECT_EQ(after.Cursor, "");
      EXPECT_EQ(after.CoverageReason, "");
    }
  }
  // 100 from the first page and 1 from the second: the continuation adds to what was filed and
  // does not replace it.
  EXPECT_EQ(st.PRDiscoveries->size(), 101u);
  EXPECT_EQ(st.PRs->size(), 101u);
  // The viewer's login, trimmed of its blanks, has become the owner's login.
  EXPECT_EQ(OwnerLogin(st), "me");
  const std::vector<ghfake::FakeCall> calls = gh.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].argv.back(), "cursor=c1");
}

TEST(PageDue, FrontPagesContinuationsAndBackOff) {
  const Time now = FromUnix(1'800'000'000);
  using Due = std::tuple<std::string, bool, bool>;
  PRDiscoveryScan s;
  EXPECT_EQ(PageDue(nullptr, now, Duration{}), Due("", false, false));
  EXPECT_EQ(PageDue(&s, now, Duration{}), Due("", false, true));
  // With an interval of zero a front page 10 seconds old is still not due, while one 20 seconds
  // old is due further down: a minimum spacing applies whatever interval is passed.
  s.LastFrontAt = now - 10 * kSecond;
  EXPECT_EQ(PageDue(&s, now, Duration{}), Due("", false, false));
  // A continuation does not wait for that spacing; it is due although the front page is only 10
  // seconds old.
  s.NeedContinuation = true;
  s.Cursor = "c";
  EXPECT_EQ(PageDue(&s, now, Duration{}), Due("c", true, true));
  s.LastFrontAt = now - 20 * kSecond;
  // Now both kinds are due and NextKind decides between them, which lets front pages and
  // continuations take turns.
  s.NextKind = "front";
  EXPECT_EQ(PageDue(&s, now, Duration{}), Due("", false, true));
  s.NextKind = "continuation";
  EXPECT_EQ(PageDue(&s, now, Duration{}), Due("c", true, true));
  // A back-off from questions about single pull requests holds back the pages too, and no cursor
  // is handed out meanwhile.
  s.RequestRetryAt = now + kSecond;
  EXPECT_EQ(PageDue(&s, now, Duration{}), Due("", false, false));
}

TEST(DiscoveryFailures, BackOffCursorResetAndTheOpenBreaker) {
  const Time at = FromUnix(1'800'000'000);
  State s;
  const Error failed("HTTP 502: Bad Gateway");
  // The fifth failure would give 20 s × 2^4 = 320 s and is cut to 300 s, where the sixth stays.
  const Duration want[] = {20 * kSecond, 40 * kSecond, 80 * kSecond, 160 * kSecond, 300 * kSecond, 300 * kSecond};
  for (Duration d : want) {
    DiscoveryPageFailed(s, kRepo, failed, at);
    EXPECT_EQ(s.PRDiscoveryScans->at(kRepo)->RetryAt, at + d);
  }
  const PRDiscoveryScan& scan = *s.PRDiscoveryScans->at(kRepo);
  EXPECT_EQ(scan.FailureCount, 6);
  // The stored text is the general phrase; the raw "HTTP 502: Bad Gateway" does not reach the
  // state.
  EXPECT_EQ(scan.LastError, "the forge request failed");
  EXPECT_EQ(scan.CoverageReason, "The forge could not be asked");
  EXPECT_EQ(scan.Repository, kRepo);

  // A rate-limit reset later than the back-off wins.
  State limited;
  // The reset lies 3,600 seconds after at, far beyond the 20 seconds of a first failure.
  const Error spent = supervise::MakeExitError(
      1, 0, false, "HTTP 403: API rate limit exceeded\nX-RateLimit-Remaining: 0\nX-RateLimit-Reset: 1800003600\n");
  DiscoveryPageFailed(limited, kRepo, spent, at);
  EXPECT_EQ(limited.PRDiscoveryScans->at(kRepo)->RetryAt, FromUnix(1'800'003'600));

  // The breaker's open error changes nothing on the repository.
  supervise::OpenError o;
  o.name = "GitHub CLI";
  o.until = at + kMinute;
  // Compared as a whole record afterwards. The calls use a time an hour later, so even a changed
  // attempt time would show.
  const PRDiscoveryScan before = *s.PRDiscoveryScans->at(kRepo);
  DiscoveryPageFailed(s, kRepo, supervise::MakeOpenError(o), at + kHour);
  DiscoveryRequestFailed(s, kRepo, supervise::MakeOpenError(o), at + kHour);
  EXPECT_EQ(*s.PRDiscoveryScans->at(kRepo), before);

  // A cursor error drops the walk once; a second keeps it.
  State walk;
  PRDiscoveryScan w;
  w.Repository = kRepo;
  w.Cursor = "c9";
  w.NeedContinuation = true;
  walk.PRDiscoveryScans.emplace();
  (*walk.PRDiscoveryScans)[kRepo] = std::make_shared<PRDiscoveryScan>(w);
  // The decoder's own wording for a rejected cursor; the back-off code has to recognise it in this
  // form.
  const Error cursor("forge query failed: the forge rejected the pagination cursor");
  DiscoveryPageFailed(walk, kRepo, cursor, at);
  EXPECT_EQ(walk.PRDiscoveryScans->at(kRepo)->Cursor, "");
  EXPECT_TRUE(walk.PRDiscoveryScans->at(kRepo)->CursorReset);
  // Stands for a new walk that has begun after the reset, with CursorReset still set from the
  // first error.
  auto again = std::make_shared<PRDiscoveryScan>(*walk.PRDiscoveryScans->at(kRepo));
  again->Cursor = "c10";
  again->NeedContinuation = true;
  (*walk.PRDiscoveryScans)[kRepo] = again;
  DiscoveryPageFailed(walk, kRepo, cursor, at);
  // Dropping the walk again would send a repository whose cursors keep failing back to the front
  // page each time, so the second error leaves the cursor and just backs off.
  EXPECT_EQ(walk.PRDiscoveryScans->at(kRepo)->Cursor, "c10");
  EXPECT_TRUE(walk.PRDiscoveryScans->at(kRepo)->NeedContinuation);

  // Questions about single pull requests.
  State q;
  DiscoveryRequestSucceeded(q, kRepo, at);
  EXPECT_FALSE(q.PRDiscoveryScans);  // only an existing record is touched
  DiscoveryRequestFailed(q, kRepo, failed, at);
  // Questions keep a failure count and retry time of their own, separate from those of the pages,
  // with the same first step of 20 seconds.
  EXPECT_EQ(q.PRDiscoveryScans->at(kRepo)->RequestRetryAt, at + 20 * kSecond);
  EXPECT_EQ(q.PRDiscoveryScans->at(kRepo)->LastAttemptAt, at);
  DiscoveryRequestSucceeded(q, kRepo, at + kMinute);
  EXPECT_EQ(q.PRDiscoveryScans->at(kRepo)->RequestFailureCount, 0);
  EXPECT_EQ(q.PRDiscoveryScans->at(kRepo)->RequestRetryAt, Time{});
}

TEST(TryPollLock, AnotherProcessHoldingItMeansNotAcquired) {
  kesh::testing::TempDir tmp;
  const std::string dir = tmp.Sub("state");
  // The pipes fix the order: the child reports on ready once it has tried the lock, then keeps it
  // until a byte arrives on done. The parent's first try therefore falls while the lock is held.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Result<std::optional<PollLock>> held = TryPollLock(dir, "pr-poll.lock");
    const char ok = held && *held ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(done[0], &c, 1);
    // _exit leaves without running the test program's exit handlers in the child. The lock's
    // destructor does not run either; the system closes the descriptor, which frees the lock.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Result<std::optional<PollLock>> mine = TryPollLock(dir, "pr-poll.lock");
  // Held elsewhere is a success without a value, so a caller has to check both the result and the
  // optional.
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_FALSE(mine->has_value());
  (void)!write(done[1], "x", 1);
  int status = 0;
  // The child must be gone before the next try, since its exit is what releases the lock.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  Result<std::optional<PollLock>> after = TryPollLock(dir, "pr-poll.lock");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/pr-poll.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The link points at a proper lock file and is still refused, with an error and not the empty
  // answer that means held elsewhere.
  ASSERT_EQ(symlink((dir + "/pr-poll.lock").c_str(), (dir + "/link.lock").c_str()), 0);
  EXPECT_FALSE(TryPollLock(dir, "link.lock"));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
}  // namespace kesh::outputs
