/*
 * Covers the path from a gh answer to a PRState, the branch question, the word helpers and the
 * choice of what to ask next. The first group puts a fake gh on the PATH, queues an answer, asks,
 * and then inspects both the result and the recorded call. The last two tests run no gh and use
 * plain values and a fixed time, so their limits can be checked to the second.
 */
#include "forge/gh_pr.h"

#include <gtest/gtest.h>

#include "forge/gh_run.h"
#include "forge/pr_sections.h"
#include "forge/testing/fake_gh.h"

namespace kesh::outputs {
namespace {

using ghfake::FakeGH;
using ghfake::GHTestEnv;

constexpr const char* kViewURL = "https://github.com/octo/app/pull/7";

// env_ must stay declared before gh_: members are built in declaration order, and gh_ gets its
// folder from env_. The PATH is then pointed at the fake.
class AskForgeTest : public ::testing::Test {
 protected:
  AskForgeTest() : gh_(env_.Folder("gh")) { env_.SetPath({gh_.dir()}); }
  GHTestEnv env_;
  FakeGH gh_;
};

TEST_F(AskForgeTest, AnOpenAnswerFillsEveryField) {
  // The answer is deliberately untidy. It has padded text, a lower-case mergeable, an empty
  // reviewer entry, a second mission line in the wrong case and a field that GHPRView does not
  // know; none of these may fail the decoding or leak into the result.
  gh_.Answer({.out = R"({"state":"OPEN","title":"  Add the thing  ",
    "body":"Intro\n   Kesh-Mission:   M-42   \nkesh-mission: nope\n",
    "reviewRequests":[{"login":"ann"},{"slug":"core","name":"Core team"},{"name":"Bob B"},{}],
    "mergeable":"conflicting","headRefOid":" abc123 ","isDraft":false,
    "statusCheckRollup":[{"__typename":"CheckRun","status":"COMPLETED","conclusion":"NEUTRAL"},
                         {"__typename":"CheckRun","status":"COMPLETED","conclusion":"SUCCESS"}],
    "headRefName":"feature/x","headRepository":{"name":"App","nameWithOwner":"Octo/App"},
    "headRepositoryOwner":{"login":"Octo"},"createdAt":"2026-03-04T05:06:07Z","author":{"login":" ann "},
    "unknownField":1})"});
  auto [k, s] = AskForgeContext(Context::Background(), kViewURL, {}, true);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(k.URL, kViewURL);
  EXPECT_EQ(k.State, "open");
  EXPECT_EQ(k.Detail, "the forge reports this pull request is open");
  // Four entries give three reviewers: the slug wins over the team's name, and the empty entry
  // disappears.
  EXPECT_EQ(k.Reviewers, (std::vector<std::string>{"ann", "@core", "Bob B"}));
  EXPECT_TRUE(k.ReviewersKnown);
  EXPECT_EQ(k.Mission, "M-42");
  EXPECT_EQ(k.Title, "Add the thing");
  EXPECT_EQ(k.Mergeable, "conflicting");
  EXPECT_EQ(k.HeadSHA, "abc123");
  EXPECT_EQ(k.Draft, std::optional<bool>(false));
  // NEUTRAL counts as a pass, so it does not spoil the SUCCESS beside it.
  EXPECT_EQ(k.Checks, "passing");
  EXPECT_EQ(k.Head, "feature/x");
  // Owner and name are lower-cased, so "Octo/App" and "octo/app" give the same id.
  EXPECT_EQ(k.HeadRepositoryID, "remote:github.com/octo/app");
  EXPECT_EQ(k.CreatedAt, FromCivil(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(k.Author, "ann");
  EXPECT_EQ(k.SectionsVersion, 3);

  const std::vector<ghfake::FakeCall> calls = gh_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The address itself is the ref, so there is no --repo. The check roll-up comes last because it
  // is appended when checks are asked for.
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"pr", "view", kViewURL, "--json",
                                      "state,reviewRequests,body,mergeCommit,mergedAt,closedAt,title,mergeable,"
                                      "headRefOid,isDraft,headRefName,headRepository,headRepositoryOwner,createdAt,"
                                      "author,statusCheckRollup"}));
  for (const char* want : {"GH_PROMPT_DISABLED=1", "NO_COLOR=1"})
    EXPECT_NE(std::find(calls[0].env.begin(), calls[0].env.end(), want), calls[0].env.end()) << want;
}

TEST_F(AskForgeTest, SettledAndOddAnswers) {
  struct Case {
    const char* name;
    std::string out;
    bool checks;
    std::string state;
    std::string detail;
    std::string checks_word;
    bool shape_error;
  };
  // Checks separates three outcomes: an empty list is "none", while a roll-up that is missing or
  // was not asked for leaves it blank. A close time that cannot be parsed does not fail the
  // answer, and a state in lower case is still understood.
  const Case cases[] = {
      {"merged, checks not asked", R"({"state":"merged","mergeCommit":{"oid":" f00d "},"mergedAt":"2026-01-02T03:04:05Z"})",
       false, "merged", "the forge reports this pull request is merged — it is not work pending", "", false},
      {"closed with an empty roll-up", R"({"state":"CLOSED","closedAt":"bad time","statusCheckRollup":[]})", true,
       "closed", "the forge reports this pull request is closed — it is not work pending", "none", false},
      {"open without a roll-up", R"({"state":"OPEN"})", true, "open", "the forge reports this pull request is open", "",
       false},
      {"an unsupported state", R"({"state":"DRAFTY","title":"T","reviewRequests":[{"login":"x"}]})", true, "unknown",
       "the forge reported an unsupported pull request state", "", true},
      {"not JSON", "<html>", true, "unknown", "the forge answered in a shape Kesh does not understand", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gh_.Answer({.out = c.out});
    auto [k, s] = AskForgeContext(Context::Background(), kViewURL, {}, c.checks);
    EXPECT_EQ(k.State, c.state);
    EXPECT_EQ(k.Detail, c.detail);
    EXPECT_EQ(k.Checks, c.checks_word);
    // A shape error must be recognizable as kErrForgeShape, not merely be some failure.
    EXPECT_EQ(!s && Is(s.error(), kErrForgeShape), c.shape_error);
    EXPECT_EQ(bool(s), !c.shape_error);
  }
  // The table does not look at the merge commit and merge time, so the merged answer is asked
  // again to check them, with the padding around the commit trimmed.
  gh_.Answer({.out = R"({"state":"MERGED","mergeCommit":{"oid":" f00d "},"mergedAt":"2026-01-02T03:04:05Z"})"});
  auto [merged, ok] = AskForgeContext(Context::Background(), kViewURL, {}, false);
  EXPECT_EQ(merged.MergeCommit, "f00d");
  EXPECT_EQ(merged.ChangedAt, FromCivil(2026, 1, 2, 3, 4, 5));
  gh_.Answer({.out = R"({"state":"DRAFTY","title":" T ","reviewRequests":[{"login":"x"}]})"});
  // An unsupported state returns an error together with a partly filled answer.
  auto [odd, shape] = AskForgeContext(Context::Background(), kViewURL, {}, false);
  EXPECT_EQ(odd.Title, "T");  // filled before the state was judged
  EXPECT_EQ(odd.Reviewers, std::vector<std::string>{"x"});
}

TEST_F(AskForgeTest, AFailedQuestionQuotesGhAndClaimsNothing) {
  // The error text starts with a blank line and ends with a further one; just the sentence between
  // them may reach the owner.
  gh_.Answer({.err = "\nGraphQL: Could not resolve to a PullRequest with the number of 7.\nmore\n", .exit = 1});
  auto [k, s] = AskForgeContext(Context::Background(), kViewURL, {}, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(k.State, "unknown");
  EXPECT_EQ(k.Detail,
            "the forge could not be asked whether this is still open (GraphQL: Could not resolve to a PullRequest "
            "with the number of 7.), so Kesh does not claim either way");
}

TEST_F(AskForgeTest, AskPRReadsSectionsUnderTheHeadingsGivenForTheAddress) {
  // The doubled backslash keeps \n as a JSON escape, and decoding turns it into a real line break.
  // That is why the direct parse further down uses a plain \n.
  const std::string body = "## Decisions\\n- keep it\\n";
  gh_.Answer({.out = R"({"state":"OPEN","body":")" + body + R"("})"});
  Headings none;
  // A function that gives no list falls back to the default headings, just as a missing function
  // would.
  none.For = [](const std::string&) { return std::nullopt; };
  auto [k1, s1] = AskPR()(Context::Background(), kViewURL, none, false);
  ASSERT_TRUE(s1);
  // "Decisions" is not a default heading, so nothing is found, and the stored key equals the key
  // of an empty list.
  EXPECT_TRUE(k1.Sections.empty());
  EXPECT_EQ(k1.SectionsKey, HeadingsKey({}));

  Headings some;
  // The list is given for this one address, so finding the section also proves that the address
  // reached For.
  some.For = [](const std::string& url) {
    return url == kViewURL ? std::optional<std::vector<std::string>>({"Decisions"}) : std::nullopt;
  };
  auto [k2, s2] = AskPR()(Context::Background(), kViewURL, some, false);
  ASSERT_TRUE(s2);
  EXPECT_EQ(k2.Sections, ParsePRSections("## Decisions\n- keep it\n", {"Decisions"}));
  EXPECT_FALSE(k2.Sections.empty());
  EXPECT_EQ(k2.SectionsKey, HeadingsKey({"Decisions"}));
}

// Uses one BranchPR for three questions, so what an earlier answer leaves behind is part of the
// test.
TEST_F(AskForgeTest, BranchQuestionRunsInTheFolderAndTakesNoPullRequestAsNone) {
  const std::string folder = env_.Folder("checkout");
  gh_.Answer({.out = R"({"url":"https://github.com/octo/app/pull/9","state":"OPEN","headRefName":"b",
                         "createdAt":"2026-01-01T00:00:00Z","mergeable":"MERGEABLE","headRefOid":"aa"})"});
  BranchPR pr;
  ASSERT_TRUE(AskBranchPRContext()(Context::Background(), folder, "b", "octo/app", pr));
  EXPECT_EQ(pr, (BranchPR{"https://github.com/octo/app/pull/9", "OPEN", "2026-01-01T00:00:00Z", "b", "MERGEABLE", "aa"}));
  const std::vector<ghfake::FakeCall> calls = gh_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"pr", "view", "b", "--repo", "octo/app", "--json",
                                                     "url,state,createdAt,headRefName,mergeable,headRefOid"}));
  // gh must run inside the checkout, and PWD must agree with that folder.
  EXPECT_EQ(calls[0].cwd, folder);
  EXPECT_NE(std::find(calls[0].env.begin(), calls[0].env.end(), "PWD=" + folder), calls[0].env.end());

  gh_.Answer({.err = "no pull requests found for branch \"b\"\n", .exit = 1});
  ASSERT_TRUE(AskBranchPRContext()(Context::Background(), folder, "b", "", pr));
  // pr still held number 9 from the first question, so this shows that it was cleared and not just
  // left alone.
  EXPECT_EQ(pr, BranchPR{});
  // The five are pr, view, b, --json and the field list.
  EXPECT_EQ(gh_.Calls()[1].argv.size(), 5u);  // no --repo

  // A failure with other words stays an error, and its text is still there for ForgeReason.
  gh_.Answer({.err = "HTTP 500: oops\n", .exit = 1});
  const Status s = AskBranchPRContext()(Context::Background(), folder, "b", "", pr);
  ASSERT_FALSE(s);
  EXPECT_EQ(ForgeReason(s.error()), "HTTP 500: oops");
}

TEST(PRWords, ChecksMergeabilityRepositoriesAndMissions) {
  struct CheckCase {
    CheckEntry e;
    std::string want;
  };
  // Covers both shapes of entry. A completed run with no conclusion stays pending, and an entry
  // without a type is judged by its state when nothing else is filled, so "SUCCESS" passes and
  // "EXPECTED" waits.
  const CheckCase checks[] = {
      {{"CheckRun", "completed", "neutral", ""}, "passing"},
      {{"CheckRun", "COMPLETED", "SKIPPED", ""}, "passing"},
      {{"CheckRun", "IN_PROGRESS", "", ""}, "pending"},
      {{"CheckRun", "COMPLETED", "TIMED_OUT", ""}, "failing"},
      {{"CheckRun", "COMPLETED", "", ""}, "pending"},
      {{"StatusContext", "", "", "ERROR"}, "failing"},
      {{"", "", "", "SUCCESS"}, "passing"},
      {{"", "", "", "EXPECTED"}, "pending"},
  };
  for (const CheckCase& c : checks) EXPECT_EQ(CheckWord(c.e), c.want) << c.e.TypeName << c.e.Status << c.e.State;
  const CheckEntry pass{"CheckRun", "COMPLETED", "SUCCESS", ""};
  const CheckEntry fail{"CheckRun", "COMPLETED", "FAILURE", ""};
  const CheckEntry wait{"CheckRun", "QUEUED", "", ""};
  EXPECT_EQ(CheckRollup({}), "none");
  // The failure is neither first nor last, so neither the passes before it nor the wait after it
  // may decide the result.
  EXPECT_EQ(CheckRollup({pass, pass, fail, wait}), "failing");
  EXPECT_EQ(CheckRollup({pass, wait}), "pending");
  EXPECT_EQ(CheckRollup({pass}), "passing");

  EXPECT_EQ(MergeableWord(" mergeable "), "mergeable");
  EXPECT_EQ(MergeableWord("CONFLICTING"), "conflicting");
  EXPECT_EQ(MergeableWord("UNKNOWN"), "unknown");
  EXPECT_EQ(MergeableWord(""), "unknown");

  EXPECT_EQ(HeadRepositoryID(std::nullopt, GHLogin{"o"}), "");
  // With no full name the id is joined from the trimmed owner and the name; the next line lacks
  // the owner and gets nothing.
  EXPECT_EQ(HeadRepositoryID(GHHeadRepository{"App", ""}, GHLogin{" Octo "}), "remote:github.com/octo/app");
  EXPECT_EQ(HeadRepositoryID(GHHeadRepository{"App", ""}, std::nullopt), "");
  // Two slashes, or nothing before the slash, is not an owner and a name.
  EXPECT_EQ(HeadRepositoryID(GHHeadRepository{"", "a/b/c"}, std::nullopt), "");
  EXPECT_EQ(HeadRepositoryID(GHHeadRepository{"", "/b"}, std::nullopt), "");

  // The first of two mission lines wins. The marker must match in case, and a marker without a
  // value gives an empty mission.
  EXPECT_EQ(MissionTrailer("x\n  Kesh-Mission: M-1  \nKesh-Mission: M-2"), "M-1");
  EXPECT_EQ(MissionTrailer("KESH-MISSION: M-1"), "");
  EXPECT_EQ(MissionTrailer("Kesh-Mission:"), "");
  // Surrounding spaces are dropped, but the half second is kept.
  EXPECT_EQ(ForgeTime(" 2026-01-02T03:04:05.5Z "), FromCivil(2026, 1, 2, 3, 4, 5) + 500 * kMillisecond);
  EXPECT_EQ(ForgeTime("yesterday"), Time{});
}

TEST(PRChoosing, FreshnessSectionsAndCandidateLists) {
  const Time now = FromUnix(1'800'000'000);
  // Builds an open answer of a given age; without checks_age, ChecksAt stays zero, as if the
  // checks had never been stamped.
  auto open = [&](Duration age, std::optional<Duration> checks_age) {
    PRState k;
    k.State = "open";
    k.At = now - age;
    if (checks_age) k.ChecksAt = now - *checks_age;
    return k;
  };
  const PRState fresh = open(59 * kSecond, 59 * kSecond);
  EXPECT_TRUE(StillFresh(&fresh, now));
  // Its checks are recent enough, but an answer aged exactly 60 seconds is already stale.
  const PRState stale = open(60 * kSecond, 59 * kSecond);
  EXPECT_FALSE(StillFresh(&stale, now));
  const PRState unstamped = open(kSecond, std::nullopt);
  EXPECT_FALSE(StillFresh(&unstamped, now));
  PRState merged;
  merged.State = "merged";
  // Placed exactly on the edge of the 21 day window, so one more second in the check below puts it
  // outside.
  merged.ChangedAt = now - 21 * 24 * kHour;
  // Version 2 is due even though its key matches; the copy made later differs by version alone and
  // is not due until the key changes.
  merged.SectionsVersion = 2;
  merged.SectionsKey = "decisions";
  EXPECT_TRUE(StillFresh(&merged, now));
  EXPECT_FALSE(StillFresh(nullptr, now));

  EXPECT_TRUE(SectionsDue(&merged, now, "decisions"));
  EXPECT_FALSE(SectionsDue(&merged, now + kSecond, "decisions"));
  EXPECT_FALSE(SectionsDue(&merged, now, ""));
  PRState current = merged;
  current.SectionsVersion = 3;
  EXPECT_FALSE(SectionsDue(&current, now, "decisions"));
  EXPECT_TRUE(SectionsDue(&current, now, "other"));

  PRAnswers known;
  known["u/fresh"] = std::make_shared<PRState>(fresh);
  known["u/stale"] = std::make_shared<PRState>(stale);
  known["u/declared"] = std::make_shared<PRState>(fresh);
  known["u/merged"] = std::make_shared<PRState>(merged);
  // Sections at version 3 under the key that h gives leave nothing to read again.
  PRState read_now = current;
  read_now.SectionsKey = HeadingsKey({"Decisions"});
  known["u/merged-declared"] = std::make_shared<PRState>(read_now);
  Headings h;
  h.For = [](const std::string&) { return std::optional<std::vector<std::string>>({"Decisions"}); };
  // u/merged stands first here but must come after u/stale in the result, because section re-reads
  // are appended at the end.
  const std::vector<std::string> urls = {"u/merged", "u/new", "u/stale", "u/fresh", "u/declared", "u/merged-declared"};
  const std::set<std::string, std::less<>> declared = {"u/declared", "u/merged-declared"};
  // u/fresh has nothing due and lands nowhere. u/declared is open, so it waits; u/merged-declared
  // is declared too, but being merged it does not wait, and its sections are current.
  PRCandidateLists got = PRCandidates(known, urls, now, h, declared);
  EXPECT_EQ(got.unknown, std::vector<std::string>{"u/new"});
  EXPECT_EQ(got.refresh, (std::vector<std::string>{"u/stale", "u/merged"}));
  EXPECT_EQ(got.waiting, std::vector<std::string>{"u/declared"});
  // With the headings unread, u/merged drops out while the stale answer is still refreshed.
  h.Unread = true;
  got = PRCandidates(known, urls, now, h, declared);
  EXPECT_EQ(got.refresh, std::vector<std::string>{"u/stale"});
}

}  // namespace
}  // namespace kesh::outputs
