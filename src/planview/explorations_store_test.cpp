// Exploration rows of explorations read back through the store from a real
// work.db.
#include <gtest/gtest.h>

#include <string>

#include "planview/explorations.h"
#include "work/core/stamp.h"
#include "work/testdata/explore_fixture.h"

namespace kesh::planview {
namespace {

// Checks rows built from explorations that went through the database. The inherited helpers write
// explorations, rounds, questions and plans, Get reads one exploration back as a view, and Row
// turns that view into a topic row. Row reads anew at each call, so a test can write more and call
// it again to see the change.
class StoredExplorationRows : public work::testdata::ExploreFixture {
 public:
  work::ExplorationView Get(const std::string& id) {
    lease.reset();
    Result<work::ExplorationView> v = store->Capabilities().explorations->GetExploration(Context::Background(), id);
    // A failed read marks the test failed without stopping it; the caller then goes on with a
    // default view.
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : work::ExplorationView{};
  }
  wire::ExplorationRow Row(const std::string& id) {
    // With every session live, only the stored rounds decide whether the row has a live one. No
    // plans, question maker or mirel lookup are passed.
    return explorationRowOf(Get(id), {.live = [](const std::string&) { return true; }});
  }
};

TEST_F(StoredExplorationRows, RoundInProgressWithNoDocument) {
  Exploration("E-1");
  Round("E-1", 1, "ses_a", true);
  // The last argument tells whether the round ended: round 1 did and round 2 did not, so the live
  // round is round 2 of ses_b.
  Round("E-1", 2, "ses_b", false);
  wire::ExplorationRow row = Row("E-1");
  ASSERT_TRUE(row.live);
  EXPECT_EQ(row.live->session, "ses_b");
  EXPECT_EQ(row.live->round, 2);
  ASSERT_TRUE(row.document);
  EXPECT_EQ(row.document->line, "Not written yet. Round 2 is in progress.");
  EXPECT_EQ(row.poster->line, "No poster yet. Drawn when round 2 is done.");
  EXPECT_EQ(row.idle, "A round is in progress.");
  EXPECT_EQ(row.sessions.size(), 2u);
  // Not live by the engine's test: no live round.
  EXPECT_FALSE(explorationRowOf(Get("E-1"), {}).live);
}

TEST_F(StoredExplorationRows, RefreshedRoundBeforeAndAfterItsMerge) {
  const std::string url = "https://github.com/acme/shop/pull/9";
  Exploration("E-1", "open", "document_ref = 'docs/e1/idea.html'");
  Round("E-1", 1, "ses_a", true);
  Round("E-1", 2, "ses_a", true);
  // The address is stored with spaces around it; the row must show it trimmed.
  Round("E-1", 3, "ses_a", true, "pr_url = ' " + url + " ', document_version = 'abc'");
  wire::ExplorationRow row = Row("E-1");
  ASSERT_TRUE(row.document);
  EXPECT_EQ(row.document->line, "Refreshed in round 3; that round's pull request is not merged yet.");
  EXPECT_FALSE(row.document->merged_at);
  ASSERT_TRUE(row.pull_request);
  EXPECT_EQ(row.pull_request->url, url);

  // The padding is the same as in the round's own address, so the two stored texts are equal. The
  // question answered through "event" is the only thing written between the two reads, and it
  // alone turns the round into a merged one.
  PRQuestion("E-1", 3, " " + url + " ", "event");
  row = Row("E-1");
  EXPECT_EQ(row.document->line, "Refreshed in round 3 (merged).");
  EXPECT_TRUE(row.document->merged);
  EXPECT_TRUE(row.document->merged_at);
}

TEST_F(StoredExplorationRows, ShelvedAndHandedLines) {
  Exploration("E-1", "shelved",
              "shelved_at = '" + work::stamp(FromCivil(2026, 11, 3, 12, 0)) + "', shelve_words = 'not now'");
  wire::ExplorationRow shelved = Row("E-1");
  EXPECT_EQ(shelved.state_line, "shelved 3 Nov · 'not now'");
  EXPECT_EQ(shelved.idle, "Shelved on 3 Nov: 'not now'.");
  // Only an open exploration promises when its poster will be drawn.
  EXPECT_EQ(shelved.poster->line, "No poster yet.");

  Exploration("E-2", "handed", "handed_at = '" + work::stamp(work::testdata::PlanStart()) + "', handoff_ref = 'docs/plan.md'");
  // Row passes no plan rows, so "P-4 stopped" comes from the view: a handed exploration that names
  // a plan. A stopped plan leaves the state at "handed", not "planned".
  PlanFrom("P-4", "E-2", "stopped");
  wire::ExplorationRow handed = Row("E-2");
  EXPECT_EQ(handed.state, "handed");
  EXPECT_EQ(handed.state_line, "handed · P-4 stopped — a new plan can be made from it");
}

TEST_F(StoredExplorationRows, AskerOfTheRoundQuestion) {
  struct Case {
    std::string asker, want;
  } cases[] = {{"the daemon's scan", "kesh"}, {"an unbound session", ""}, {"ses_w", "ses_w"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asker);
    // One exploration per case keeps the three questions apart.
    const std::string id = "E-" + std::to_string(++n);
    Exploration(id);
    Round(id, 1, "ses_w", true);
    // The text is pasted into an SQL assignment, so the apostrophe has to be doubled or it would
    // end the literal.
    RoundQuestion(id, "round-1", "asked_by_session = '" + std::string(c.asker == "the daemon's scan"
                                                                          ? "the daemon''s scan"
                                                                          : c.asker) +
                                     "'");
    wire::ExplorationRow row = Row(id);
    ASSERT_TRUE(row.waiting_on);
    // An empty asker does not mean that nothing waits: the unbound session's question still gives
    // a waiting_on.
    EXPECT_EQ(row.waiting_on->asked_by, c.want);
    EXPECT_EQ(row.waiting_on->step, id + "/round-1");
  }
}

}  // namespace
}  // namespace kesh::planview
