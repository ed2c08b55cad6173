/*
 * Checks the rules for a plan's own branch: which names are allowed, and which facts about it (its
 * name, the merges into it, its pull request to main) are accepted, refused or ignored as repeats.
 * Names go straight to checkBranchName, while facts go through RecordBranch on the store. Each
 * outcome is compared as a refusal sentence, with empty text for success, and the rows written are
 * counted. The table of facts runs against one store from top to bottom, so later rows rest on
 * what earlier ones recorded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "work/plans/plan_answer.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

class PlanBranchTest : public testdata::PlanFixture {
 public:
  // The request is taken by value and then moved on, so the caller's table entry stays intact. The
  // lease is let go before the store is called.
  Result<PlanView> Record(BranchReq r) {
    lease.reset();
    return store->Capabilities().plans->RecordBranch(Context::Background(), std::move(r));
  }
  // This counts events across all plans, so one written to the wrong plan would show up as well.
  int64_t Events() { return Count("SELECT COUNT(*) FROM plan_events"); }
};

TEST_F(PlanBranchTest, BranchNames) {
  // This is the shared end of the refusal; each case puts the offending name in quotes in front of
  // it. The default branches and git's own names, HEAD and @, have sentences of their own instead.
  const std::string bad = "is not a branch name — letters, digits, `.`, `_`, `/` and `-`, e.g. plan/P-3.";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"plan/P-3-api", ""},
      {"plan//x", "\"plan//x\" " + bad},
      {"plan/.x", "\"plan/.x\" " + bad},
      {"x.lock/y", "\"x.lock/y\" " + bad},
      {"feature..x", "\"feature..x\" " + bad},
      {"x.", "\"x.\" " + bad},
      {"refs/heads/x", "\"refs/heads/x\" " + bad},
      {"-x", "\"-x\" " + bad},
      {"plan/x.lock", "\"plan/x.lock\" " + bad},
      {"plan/x/", "\"plan/x/\" " + bad},
      {"a b", "\"a b\" " + bad},
      {"main", "main is the default branch — P-3's branch is its own, e.g. plan/P-3."},
      {"master", "master is the default branch — P-3's branch is its own, e.g. plan/P-3."},
      {"HEAD", "HEAD is not a branch name — git keeps it for itself; P-3's branch is its own, e.g. plan/P-3."},
      {"@", "@ is not a branch name — git keeps it for itself; P-3's branch is its own, e.g. plan/P-3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = checkBranchName("P-3", c.name);
    // Success is turned into empty text, so one comparison covers both outcomes and a wrong
    // refusal prints its sentence.
    EXPECT_EQ(s ? std::string() : testdata::RefusalSentence(s.error()), c.want);
  }
}

TEST_F(PlanBranchTest, EachFactIsRecordedOnceAndTheViewShowsIt) {
  Plan("P-3", "in_motion", now);
  Plan("P-4", "in_motion", now);
  Plan("P-2", "draft");
  Plan("P-5", "stopped", now, now);
  const std::string one = "https://github.com/acme/shop/pull/12";
  const std::string toMain = "https://github.com/acme/shop/pull/20";
  // Reordering the rows changes their meaning: the merge without a branch has to come before the
  // branch is recorded, and the repeats after the fact they repeat. An empty refusal with 0 events
  // marks a repeat that is accepted but writes nothing.
  struct Step {
    std::string name;
    BranchReq req;
    std::string want;  // the refusal; empty when accepted
    int64_t events;    // plan events written
  } steps[] = {
      {"a merge before a branch", {.Plan = "P-3", .Merged = one}, "P-3 has no branch yet — record it first.", 0},
      {"a draft", {.Plan = "P-2", .Branch = "plan/P-2"},
       "P-2 is a draft — a plan branch is kept only for a plan in motion.", 0},
      {"a stopped plan", {.Plan = "P-5", .Branch = "plan/P-5"}, "P-5 is stopped — nothing more changes on it.", 0},
      {"another repository",
       {.Plan = "P-3", .Repository = "remote:github.com/umbrella/shop", .Branch = "plan/P-3"},
       "P-3 is a plan of acme/shop; this session stands in umbrella/shop. Nothing was recorded.", 0},
      {"neither", {.Plan = "P-3"},
       "branch does one thing — record the branch, record a merge into it, or record its pull request to main.", 0},
      {"both", {.Plan = "P-3", .Branch = "plan/P-3", .Merged = one},
       "branch does one thing — record the branch, record a merge into it, or record its pull request to main.", 0},
      {"a bad name", {.Plan = "P-3", .Branch = "plan//x"},
       "\"plan//x\" is not a branch name — letters, digits, `.`, `_`, `/` and `-`, e.g. plan/P-3.", 0},
      {"the branch",
       {.Plan = "P-3", .Session = "ses_p", .Agent = " pm ", .Repository = kPlanRepo, .Branch = " plan/P-3-api "},
       "", 1},
      {"the same branch again", {.Plan = "P-3", .Branch = "plan/P-3-api"}, "", 0},
      {"a second name", {.Plan = "P-3", .Branch = "plan/P-3-web"},
       "P-3's branch is plan/P-3-api already; a plan keeps one branch.", 0},
      {"an issue link", {.Plan = "P-3", .Merged = "https://github.com/acme/shop/issues/12"},
       "\"https://github.com/acme/shop/issues/12\" is not a pull request's own link — nothing was recorded.", 0},
      {"a pull request of another repository", {.Plan = "P-3", .Merged = "https://github.com/umbrella/shop/pull/3"},
       "https://github.com/umbrella/shop/pull/3 is a pull request of umbrella/shop, not of P-3's repository shop — "
       "nothing was recorded.",
       0},
      {"a merge", {.Plan = "P-3", .Merged = " " + one + " "}, "", 1},
      {"the merge in other letters", {.Plan = "P-3", .Merged = "https://github.com/ACME/Shop/pull/12"}, "", 0},
      {"the merge as the pull request", {.Plan = "P-3", .PullRequest = one},
       one + " was merged into plan/P-3-api — it is not P-3's pull request to main; nothing was recorded.", 0},
      {"the pull request", {.Plan = "P-3", .PullRequest = toMain}, "", 1},
      {"the pull request again", {.Plan = "P-3", .PullRequest = toMain}, "", 0},
      {"the pull request as a merge", {.Plan = "P-3", .Merged = toMain},
       toMain + " is P-3's pull request to main, not a merge into plan/P-3-api — nothing was recorded.", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Both counts are taken before the call, as earlier rows have left events behind. The journal
    // must grow by the same number as the events: one row for a new fact, none for a refusal or a
    // repeat.
    const int64_t before = Events();
    const int64_t journal = Count("SELECT COUNT(*) FROM journal");
    auto got = Record(s.req);
    EXPECT_EQ(got ? std::string() : testdata::RefusalSentence(got.error()), s.want);
    EXPECT_EQ(Events() - before, s.events);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal") - journal, s.events);
  }
  // The request had blanks around the branch and the agent, " plan/P-3-api " and " pm ", so this
  // match shows that both are stored trimmed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'branch_set' AND actor = 'ses_p' AND "
                  "json_extract(data, '$.ref') = 'plan/P-3-api' AND json_extract(data, '$.by_agent') = 'pm'"),
            1);
  // In SQLite json_type gives SQL NULL when the path is absent, but the text 'null' for a JSON
  // null. The merge named no agent, so the key must be left out altogether.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'branch_merged' AND json_extract(data, '$.ref') = "
                  "'" + one + "' AND json_type(data, '$.by_agent') IS NULL"),
            1);
  lease.reset();
  auto view = store->Capabilities().plans->GetPlan(Context::Background(), "P-3");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->Branch, "plan/P-3-api");
  // One entry remains although the merge was sent twice: the link spelled ACME/Shop counted as the
  // same pull request, and the first spelling is kept.
  EXPECT_EQ(view->BranchMerged, std::vector<std::string>{one});
  EXPECT_EQ(view->BranchPR, toMain);

  // The same branch after a pull request starts the facts over.
  auto again = Record({.Plan = "P-3", .Branch = "plan/P-3-api"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Branch, "plan/P-3-api");
  // The same request wrote nothing when it was repeated in the table, before any pull request was
  // recorded. Now that one is recorded, it clears both the merges and the pull request while the
  // branch keeps its name.
  EXPECT_TRUE(again->BranchMerged.empty());
  EXPECT_EQ(again->BranchPR, "");
}

}  // namespace
}  // namespace kesh::work
