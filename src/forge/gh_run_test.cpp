/*
 * Exercises the path of a forge request end to end: resolving a gh copy on PATH, running it,
 * splitting its printed HTTP blocks, judging the exit for the breaker, and wording the error for
 * the user. The fixture puts scripted gh programs in folders of their own, and the tests then
 * check both the returned result and what the fake recorded. Breaker state is kept under the path
 * of the gh copy, so a test that needs a closed breaker needs a folder of its own. Plain tests at
 * the side check the header and retry parsing without starting a process.
 */
#include "forge/gh_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "forge/gh_resolve.h"
#include "forge/testing/fake_gh.h"
#include "supervise/breaker.h"
#include "supervise/errors.h"

namespace kesh::outputs {
namespace {

using ghfake::FakeAnswer;
using ghfake::FakeGH;
using ghfake::GHTestEnv;

// Target for decoding an answer; one test feeds it the key "LOGIN", so it also shows that key
// matching ignores case.
struct Login {
  std::string Login;
};
KESH_JSON_RECORD(Login, KESH_F(Login, "login"));

// Owns the test environment and the fakes made through Fake(). The fakes are held by pointer, so a
// reference returned earlier stays valid when the vector grows. Since members are destroyed in
// reverse order, the fakes go before the environment that supplied their folders.
class GHCallTest : public ::testing::Test {
 protected:
  // A fake gh alone on PATH, in a folder of its own (and so with a breaker
  // of its own).
  FakeGH& Fake(const std::string& name = "gh") {
    fakes_.push_back(std::make_unique<FakeGH>(env_.Folder(name)));
    env_.SetPath({fakes_.back()->dir()});
    return *fakes_.back();
  }

  GHTestEnv env_;
  std::vector<std::unique_ptr<FakeGH>> fakes_;
};

// A server error with exit status 1, which the judge counts as a failure of gh or the forge, not
// as an answer to the request.
const FakeAnswer kBadGateway{.err = "HTTP 502: Bad Gateway (https://api.github.com/user)\n", .exit = 1};

TEST_F(GHCallTest, ThreeServerErrorsOpenThePathsBreaker) {
  FakeGH& gh = Fake();
  gh.Answer(kBadGateway);
  // Each of the three failures still carries gh's own error; the breaker's refusal shows from the
  // next call on.
  for (int i = 0; i < 3; ++i) {
    const GHCallResult r = GHCall(Context::Background(), {"api", "user"});
    ASSERT_FALSE(r.status);
    EXPECT_FALSE(Is(r.status.error(), supervise::kErrOpen));
  }
  // Taken after the breaker opened, so the check of more than 20 seconds below is about the pause
  // still left.
  const Time before = Now();
  const GHCallResult refused = GHCall(Context::Background(), {"api", "user"});
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(Is(refused.status.error(), supervise::kErrOpen));
  EXPECT_EQ(gh.Calls().size(), 3u);  // the fourth never started gh
  const auto* open = As<supervise::OpenError>(refused.status.error());
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->key, gh.path());
  // For an open breaker the retry time is the end of the pause itself, not something computed from
  // the time passed in.
  EXPECT_EQ(ForgeRetryAt(refused.status.error(), before), open->until);
  EXPECT_GT(open->until, before + 20 * kSecond);
  EXPECT_EQ(SafeForgeError(refused.status.error()),
            "GitHub CLI calls are paused after repeated failures; Kesh tries one again shortly");
  EXPECT_TRUE(SharedForgeFailure(refused.status.error()));
  // The open breaker can also be asked for without making a call, which lets a status display
  // report it.
  const std::optional<Error> reported = GHBreakerOpen();
  ASSERT_TRUE(reported);
  EXPECT_TRUE(Is(*reported, supervise::kErrOpen));
}

// A 404 is the forge's answer about one resource. Six in a row, twice the number that opens the
// breaker in the test above, must leave it closed.
TEST_F(GHCallTest, RefusedRequestsNeverCountAgainstTheBreaker) {
  FakeGH& gh = Fake();
  gh.Answer({.err = "HTTP 404: Not Found (https://api.github.com/repos/o/r/issues/9)\n", .exit = 1});
  for (int i = 0; i < 6; ++i) {
    const GHCallResult r = GHCall(Context::Background(), {"api", "repos/o/r/issues/9"});
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(GHAnswered(r.status.error(), {"404"}));
    // The codes given are alternatives, but the one in the error has to be among them: a 404
    // matches neither 403 nor 500.
    EXPECT_FALSE(GHAnswered(r.status.error(), {"403", "500"}));
  }
  EXPECT_EQ(gh.Calls().size(), 6u);
  EXPECT_FALSE(supervise::IsOpen("gh", gh.path()));
  EXPECT_FALSE(GHBreakerOpen());
}

// Being signed out counts as a failure, so it opens the breaker like an outage, but its reason is
// kept and the pause is worded as advice to log in.
TEST_F(GHCallTest, ASignedOutGhPausesWithTheSignInWords) {
  FakeGH& gh = Fake();
  gh.Answer({.err = "To get started with GitHub CLI, please run:  gh auth login\n", .exit = 4});
  GHCallResult r = GHCall(Context::Background(), {"api", "user"});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(GHNotSignedIn(r.status.error()));
  const supervise::Judgement j = JudgeGHExit(r.status.error());
  EXPECT_EQ(j.outcome, supervise::Outcome::kFailure);
  EXPECT_EQ(j.reason, "GitHub CLI is not logged in");
  // With the first call above, these two make three failures, so the call after the loop is the
  // one refused.
  for (int i = 0; i < 2; ++i) r = GHCall(Context::Background(), {"api", "user"});
  r = GHCall(Context::Background(), {"api", "user"});
  ASSERT_TRUE(Is(r.status.error(), supervise::kErrOpen));
  EXPECT_EQ(SafeForgeError(r.status.error()),
            "GitHub CLI is not logged in: log in with `gh auth login`; until then its calls are paused, with one "
            "try every few minutes");
}

// Feeds stderr texts straight to the judge, with no process run. Outages, login trouble and rate
// limits are failures with a reason; answers such as 422 and 304 are neutral and leave the reason
// empty. A silent exit is a failure too, since nothing shows that the forge answered.
TEST_F(GHCallTest, JudgeTellsOutagesFromRefusals) {
  struct Case {
    const char* err;
    supervise::Outcome outcome;
    std::string why;
  };
  const Case cases[] = {
      {"", supervise::Outcome::kFailure, "GitHub CLI failed and said nothing"},
      {"HTTP 401: Bad credentials", supervise::Outcome::kFailure, "GitHub CLI is not logged in"},
      {"HTTP 503: Service Unavailable", supervise::Outcome::kFailure, "the forge request failed"},
      {"error connecting to api.github.com", supervise::Outcome::kFailure, "the forge request failed"},
      {"API rate limit exceeded for user", supervise::Outcome::kFailure, "the forge rate limit was reached"},
      {"HTTP 422: Validation Failed", supervise::Outcome::kNeutral, ""},
      {"HTTP 304: Not Modified", supervise::Outcome::kNeutral, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const supervise::Judgement j = JudgeGHExit(supervise::MakeExitError(1, 0, false, c.err));
    EXPECT_EQ(j.outcome, c.outcome);
    EXPECT_EQ(j.reason, c.why);
  }
}

TEST_F(GHCallTest, SendsTheApiPrefixAndQuietEnvironmentAndReadsTheFinalBlock) {
  FakeGH& gh = Fake();
  // Two header blocks, as gh -i prints when a redirect is followed. The body starts after the last
  // block, so stopping at the first blank line would hand "HTTP/2.0 200 OK" to the JSON decoder.
  gh.Answer({.out = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://api.github.com/user\r\nETag: \"old\"\r\n"
                    "Retry-After: 30\r\n\r\n"
                    "HTTP/2.0 200 OK\r\nEtag: \"final\"\r\nX-RateLimit-Remaining: 4999\r\n"
                    "Link: <https://api.github.com/x?page=2>; rel=\"next\"\r\n\r\n"
                    "{\"LOGIN\":\"octo\",\"other\":1}"});
  // A conflicting inherited value: the run must replace it with 1, not add a second NO_COLOR
  // entry.
  kesh::testing::ScopedEnv inherited("NO_COLOR", "0");
  Login target;
  // The caller passes the path and its own options; "api", "-i" and the host are put in front by
  // GHAPIInto, as the argv check below shows.
  ASSERT_TRUE(GHAPIInto(Context::Background(), target, {"user", "-H", "If-None-Match: x"}));
  EXPECT_EQ(target.Login, "octo");
  const std::vector<ghfake::FakeCall> calls = gh.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"api", "-i", "--hostname", "github.com", "user", "-H", "If-None-Match: x"}));
  // Each extra setting appears once and wins over the inherited one; PWD is
  // only inherited, with no folder given.
  std::vector<std::string> gh_vars;
  for (const std::string& e : calls[0].env)
    if (!HasPrefix(e, "PWD=")) gh_vars.push_back(e);
  // Compares the whole list, so a duplicate, an extra entry or a changed order fails.
  EXPECT_EQ(gh_vars, (std::vector<std::string>{"GH_PROMPT_DISABLED=1", "NO_COLOR=1", "LC_ALL=C"}));

  const Time at = FromUnix(1'700'000'000);
  const ForgeResponse resp = SplitForgeResponse(
      "HTTP/1.1 301 Moved\r\nETag: \"old\"\r\nRetry-After: 30\r\n\r\nHTTP/2.0 200 OK\r\nEtag: \"final\"\r\n\r\n{}", at);
  // The ETag is taken from the last block, and its name matches in either spelling. The other two
  // headers are missing from the input and stay empty.
  EXPECT_EQ(resp.headers, (ForgeHeaders{"\"final\"", "", ""}));
  EXPECT_EQ(resp.retry_at, at + 30 * kSecond);  // hints come from every block
  EXPECT_EQ(resp.body, "{}");
}

TEST_F(GHCallTest, AnswersThatSayMoreThanFailure) {
  FakeGH& gh = Fake();
  // gh exits with 1 on a 304, so "not modified" arrives as a failed status that callers must tell
  // apart with kErrNotModified.
  gh.Answer({.err = "HTTP 304: Not Modified\n", .exit = 1});
  GHCallResult r = GHCall(Context::Background(), {"api", "user"});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(Is(r.status.error(), kErrNotModified));

  // gh succeeds here, with bare LF line ends, but the body is not JSON. The decoding error must
  // still carry the Retry-After hint, or the caller would ask again too early.
  gh.Answer({.out = "HTTP/2.0 200 OK\nRetry-After: 120\n\nnot json", .exit = 0});
  Login target;
  const Time before = Now();
  Status s = GHAPIInto(Context::Background(), target, {"user"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(HasPrefix(s.error().text(), "GitHub's answer could not be read: ")) << s.error().text();
  // At least 120 seconds, not exactly: the hint is counted from a moment after "before" was taken.
  EXPECT_GE(ForgeRetryAt(s.error(), before), before + 120 * kSecond);

  // The call fails, yet its headers still count: with 0 calls remaining, the reset time becomes
  // the retry time. It is given both in the result and inside the error, because some callers see
  // just the error.
  gh.Answer({.out = "HTTP/2.0 403 Forbidden\r\nX-RateLimit-Remaining: 0\r\nX-RateLimit-Reset: 1900000000\r\n\r\n{}",
             .err = "HTTP 403: API rate limit exceeded\n",
             .exit = 1});
  r = GHCall(Context::Background(), {"api", "user"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.retry_at, FromUnix(1'900'000'000));
  EXPECT_EQ(As<ForgeRetryError>(r.status.error())->retry_at, FromUnix(1'900'000'000));
  EXPECT_EQ(ForgeRetryAt(r.status.error(), Now()), FromUnix(1'900'000'000));
  EXPECT_EQ(r.headers.Remaining, "0");
  EXPECT_EQ(r.status.error().text(), "exit status 1");  // the failure's own text
}

TEST(ForgeResponse, AnOverlongHeaderBlockLeavesNoBody) {
  // The 70,000 filler bytes push the header block past what the splitter accepts. The body must
  // then be empty, so that header text is not taken for an answer.
  const std::string out = "HTTP/2.0 200 OK\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n{\"a\":1}";
  const ForgeResponse r = SplitForgeResponse(out, Now());
  EXPECT_EQ(r.body, "");
  // Text that does not begin with a status line is all body, as when gh ran without -i.
  EXPECT_EQ(SplitForgeResponse("{\"plain\":true}", Now()).body, "{\"plain\":true}");
  // A status line with no blank line after it has no body at all.
  EXPECT_EQ(SplitForgeResponse("HTTP/2.0 204 No Content", Now()).body, "");
}

// A zero Time means no usable hint. Dates are returned as they stand even when long past, so a
// caller must compare them with the present itself.
TEST(RetryHeaders, ReadsSecondsDatesAndSpentLimits) {
  const Time at = FromUnix(1'700'000'000);
  struct Case {
    const char* name;
    std::string text;
    Time want;
  };
  // The reset header counts just when the remaining count is 0. Of two hints the later wins:
  // 1,700,000,000 + 120 is 1,700,000,120, which is after the reset at 1,700,000,060. The last row
  // puts 8,200 bytes ahead of the hint, beyond the part that is scanned, so it is not found.
  const Case cases[] = {
      {"seconds", "Retry-After: 120", at + 120 * kSecond},
      {"RFC 1123 date", "retry-after: Sun, 06 Nov 1994 08:49:37 GMT", FromCivil(1994, 11, 6, 8, 49, 37)},
      {"RFC 850 date", "Retry-After: Sunday, 06-Nov-94 08:49:37 GMT", FromCivil(1994, 11, 6, 8, 49, 37)},
      {"asctime date", "Retry-After: Sun Nov  6 08:49:37 1994", FromCivil(1994, 11, 6, 8, 49, 37)},
      {"negative", "Retry-After: -5", Time{}},
      {"too large", "Retry-After: 4294967296", Time{}},
      {"nonsense", "Retry-After: soon", Time{}},
      {"reset alone", "X-RateLimit-Reset: 1900000000", Time{}},
      {"reset with the limit spent", "x-ratelimit-remaining: 0\nX-RateLimit-Reset: 1900000000", FromUnix(1'900'000'000)},
      {"reset with calls left", "X-RateLimit-Remaining: 12\nX-RateLimit-Reset: 1900000000", Time{}},
      {"the later of two hints", "Retry-After: 120\r\nX-RateLimit-Remaining: 0\r\nX-RateLimit-Reset: 1700000060",
       at + 120 * kSecond},
      {"past the scanned bytes", std::string(8200, 'x') + "\nRetry-After: 120", Time{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryHeaders(c.text, at), c.want);
  }
}

TEST_F(GHCallTest, SafeForgeErrorWords) {
  const std::string tab_path = "/opt/odd\tdir/gh";
  supervise::OpenError tentative_open;
  tentative_open.name = "GitHub CLI";
  tentative_open.key = tab_path;
  tentative_open.failures = 3;
  tentative_open.until = Now() + kMinute;

  // Make tab_path the tentative pick: a copy there that does not answer.
  const std::string odd = env_.Folder("odd\tdir");
  FakeGH slow(odd);
  // The fake takes 3 seconds to answer its version check while the limit set below is 100 ms. The
  // resolver still hands the copy out, but as a tentative pick.
  slow.Version({.sleep_seconds = 3});
  GHProbeLimit() = 100 * kMillisecond;
  env_.SetPath({odd});
  ASSERT_TRUE(ResolveGH(Context::Background()));
  // The breaker key has to be the path of the copy just resolved; that match is what lets the
  // paused text add what the check found about it.
  tentative_open.key = slow.path();

  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const std::string long_reason(600, 'z');
  // Several rows hold two clues to fix the order of checks: the cursor wording wins over a 403 in
  // the same text, and a 403 on a second line is ignored. In the last row "The GitHub CLI at /"
  // takes 19 bytes, so 493 of the 600 z characters fit in the 512.
  const Case cases[] = {
      {"403", supervise::MakeExitError(1, 0, false, "HTTP 403: Forbidden\nmore"),
       "the forge denied access; check GitHub CLI authentication and repository access"},
      {"cursor and 403", Error("forge query failed: bad cursor (HTTP 403)"),
       "the forge rejected the pagination cursor"},
      {"rate limit", Error("API rate limit exceeded"), "the forge rate limit was reached"},
      {"shape", Error("the forge answered in a shape Kesh does not understand"),
       "the forge response was incomplete or malformed"},
      {"other", Error("something else\nsecond line with 403"), "the forge request failed"},
      {"deadline", Error(kErrDeadlineExceeded), "forge request timed out"},
      {"no gh at all", Error(supervise::kErrExecNotFound), GHUnrunnableText({}, false)},
      {"tentative copy paused", supervise::MakeOpenError(tentative_open),
       "GitHub CLI calls are paused after repeated failures; Kesh tries one again shortly — " +
           ReplaceAll(slow.path(), "\t", " ") + " did not answer in time when Kesh checked it"},
      {"cut at 512 bytes", MakeGHUnrunnable({{"/" + long_reason + "/gh", "not a program"}}, true),
       ("The GitHub CLI at /" + long_reason).substr(0, 512)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeForgeError(c.err), c.want);
  }
  EXPECT_EQ(SafeForgeError(nullptr), "");
  // The reason is the first line that has text, trimmed, so leading blank lines in stderr do not
  // give an empty reason.
  EXPECT_EQ(ForgeReason(supervise::MakeExitError(1, 0, false, "\n  first\nsecond")), "first");
  EXPECT_EQ(ForgeReason(Error("one\ntwo")), "one");
  // Newlines and tabs in a path become spaces, which keeps the message on one line.
  EXPECT_EQ(SafeForgeError(MakeGHUnrunnable({{"/a\nb\tc/gh", "not a program"}}, true)),
            "The GitHub CLI at /a b c/gh could not be started: not a program. Kesh will try another copy.");
  // The two predicates differ: a timeout is a global failure but not a shared one, whereas an open
  // breaker is shared.
  EXPECT_TRUE(GlobalForgeFailure(Error(kErrDeadlineExceeded)));
  EXPECT_FALSE(SharedForgeFailure(Error(kErrDeadlineExceeded)));
}

TEST_F(GHCallTest, ACopyThatStopsStartingIsHandedBackAndAnotherUsed) {
  FakeGH first(env_.Folder("first"));
  FakeGH second(env_.Folder("second"));
  // The order matters: "first" is picked while it works, and "second" must be reached after
  // "first" is condemned.
  env_.SetPath({first.dir(), second.dir()});
  ASSERT_TRUE(GHCall(Context::Background(), {"api", "user"}).status);
  ASSERT_EQ(first.Calls().size(), 1u);

  // The very file handed out stops being runnable.
  ASSERT_EQ(chmod(first.path().c_str(), 0644), 0);
  // Runs the path directly, as a caller would that resolved it just before the file changed; going
  // through GHCall would resolve again.
  const GHRunResult failed = RunGH(Context::Background(), first.path(), "", {"api", "user"}, {}, kGHAPIMaxOutput);
  ASSERT_FALSE(failed.status);
  const auto* u = As<GHUnrunnableError>(failed.status.error());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->single);
  EXPECT_EQ(failed.status.error().text(), "The GitHub CLI at " + first.path() +
                                              " could not be started: Kesh is not allowed to run it. Kesh will try "
                                              "another copy.");
  ASSERT_NE(GHCondemned(), nullptr);
  EXPECT_EQ(GHCondemned()->at(first.path()), "Kesh is not allowed to run it");
  EXPECT_FALSE(GHBreakerOpen());  // the resolver's words tell of a condemned copy

  // The resolver now passes over the condemned copy, though it is still earlier on PATH.
  GHCallResult r = GHCall(Context::Background(), {"api", "user"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(second.Calls().size(), 1u);
  EXPECT_EQ(*LastGH(), second.path());

  // A copy removed between its resolution and its run: forgotten, "the
  // file is gone".
  std::filesystem::remove(second.path());
  const GHRunResult gone = RunGH(Context::Background(), second.path(), "", {"api", "user"}, {}, kGHAPIMaxOutput);
  ASSERT_FALSE(gone.status);
  EXPECT_EQ(gone.status.error().text(),
            "The GitHub CLI at " + second.path() + " could not be started: the file is gone. Kesh will try another copy.");
}

TEST_F(GHCallTest, AFolderThatCannotBeEnteredIsNotBlamedOnGh) {
  FakeGH& gh = Fake();
  // The working folder does not exist, so the start fails before gh itself is at fault. Condemning
  // the copy for this would take a working gh out of use.
  const GHRunResult r = RunGH(Context::Background(), gh.path(), env_.tmp.Sub("missing"), {"pr", "view"}, {}, kGHViewMaxOutput);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(As<GHUnrunnableError>(r.status.error()), nullptr);
  EXPECT_NE(As<supervise::StartError>(r.status.error()), nullptr);
  // The copy is still the one handed out.
  ASSERT_TRUE(GHCall(Context::Background(), {"api", "user"}).status);
  // One probe in total, so the failed start did not make the resolver check the copy again.
  EXPECT_EQ(gh.Probes(), 1);
}

TEST_F(GHCallTest, ACancelledCallerRunsNothing) {
  FakeGH& gh = Fake();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call: neither the probe nor the request may start a process, and the
  // error says that nothing was started.
  cancel();
  const GHCallResult r = GHCall(ctx, {"api", "user"});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(Is(r.status.error(), supervise::kErrNotStarted));
  EXPECT_EQ(gh.Probes(), 0);
  EXPECT_TRUE(gh.Calls().empty());
}

TEST_F(GHCallTest, ACallPastItsDeadlineGivesTheContextsError) {
  FakeGH& gh = Fake();
  gh.Answer({.out = "HTTP/2.0 200 OK\n\n{}", .sleep_seconds = 3});
  // The 1.5 seconds leave time for the probe, while the scripted answer needs 3 seconds, so the
  // deadline falls during the request.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500 * kMillisecond);
  const GHCallResult r = GHCall(ctx, {"api", "user"});
  cancel();
  ASSERT_FALSE(r.status);
  // The deadline must be reported, not the exit of the stopped process, because the words and the
  // global failure check below depend on it.
  EXPECT_TRUE(Is(r.status.error(), kErrDeadlineExceeded));
  EXPECT_EQ(SafeForgeError(r.status.error()), "forge request timed out");
  EXPECT_TRUE(GlobalForgeFailure(r.status.error()));
}

}  // namespace
}  // namespace kesh::outputs
