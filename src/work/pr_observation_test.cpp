/*
 * Plants rows for one task with raw SQL, then asks PRObservationRefStatus what they say about a
 * pull request the task refers to. The answer draws on three tables together: task_refs for how
 * the reference was found, events for when it was reported and by whom, and attempts for who held
 * the task at that time. Every case shares the task T-1 and pull request 42, so the loop empties
 * the three tables before planting the next case. Times are minutes from one fixed start, and
 * every question is put at minute 5.
 */
#include "work/tasks/pr_observation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time ObsT0() { return FromCivil(2025, 3, 4, 9, 0); }
Time At(int minutes) { return ObsT0() + std::chrono::minutes(minutes); }

class ProvenanceTest : public testdata::StoreFixture {
 public:
  ProvenanceTest() : StoreFixture(ObsT0()) {}
  void SetUp() override {
    StoreFixture::SetUp();
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
        "VALUES ('T-1', 't', 'builder', 'me', 'active', 's0', '" + stamp(ObsT0()) + "', '" + stamp(ObsT0()) + "')");
  }
  void RefRow(const std::string& source) {
    Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('T-1', 'pull_request', "
        "'github.com/acme/shop', '42', '" + source + "', '" + stamp(ObsT0()) + "')");
  }
  // The values are bound rather than pasted into the SQL, because the scan's actor name has an
  // apostrophe and the data is free-form JSON.
  void Event(const std::string& kind, const std::string& actor, Time at, const std::string& data) {
    auto r = db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, 'T-1', ?, ?)", stamp(at),
                      kind, actor, data);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Scan(Time at) {
    // The host is spelled with capitals here and in lower case by RefRow, so a match depends on
    // ignoring case.
    Event("touched", "the daemon's scan", at,
          R"({"source":"session","paths":null,"refs":[{"kind":"pull_request","repo":"GitHub.com/acme/shop","id":"42","seen_at":"0001-01-01T00:00:00Z"}]})");
  }
  void ManyScans(int n) {
    RefRow("session");
    Attempt(1, "s1", At(0), std::nullopt);
    // One recursive statement makes n scan rows, all at minute 10. The cases use it on both sides
    // of a limit: 1000 rows still give ambiguous, 1001 give unavailable.
    Run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO events (at, kind, task_id, actor, data) SELECT '" + stamp(At(10)) +
        "', 'touched', 'T-1', 'the daemon''s scan', '{\"source\":\"session\",\"refs\":[{\"kind\":"
        "\"pull_request\",\"repo\":\"github.com/acme/shop\",\"id\":\"42\"}]}' FROM n");
  }
  void Attempt(int n, const std::string& session, Time start, std::optional<Time> end) {
    // An attempt without an end gets NULL for both its end and its outcome, which leaves it open.
    Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome) VALUES ('T-1', " +
        std::to_string(n) + ", '" + session + "', 'builder', '" + stamp(start) + "', " +
        (end ? "'" + stamp(*end) + "', 'failed'" : std::string("NULL, NULL")) + ")");
  }
};

TEST_F(ProvenanceTest, Statuses) {
  struct Case {
    std::string name;
    std::function<void(ProvenanceTest&)> plant;
    std::string session;
    Time at;
    std::string want;
  } cases[] = {
      {"no row", [](ProvenanceTest&) {}, "s1", At(5), std::string(kRefAbsent)},
      {"the task's words", [](ProvenanceTest& t) { t.RefRow("text"); }, "s1", At(5), std::string(kRefIndependent)},
      {"scan while s1 alone held it",
       [](ProvenanceTest& t) {
         t.RefRow("session");
         t.Attempt(1, "s1", At(0), std::nullopt);
         // The scan comes at minute 10, after the instant asked about, and s1 is the sole holder,
         // so the answer is ambiguous.
         t.Scan(At(10));
       },
       "s1", At(5), std::string(kRefAmbiguous)},
      {"scan before the instant",
       [](ProvenanceTest& t) {
         t.RefRow("session");
         t.Attempt(1, "s1", At(0), std::nullopt);
         // The same holder, but the scan at minute 1 precedes minute 5, and that alone makes the
         // reference independent.
         t.Scan(At(1));
       },
       "s1", At(5), std::string(kRefIndependent)},
      {"two attempts open at the scan",
       [](ProvenanceTest& t) {
         t.RefRow("session");
         t.Attempt(1, "s1", At(0), At(10));
         // The second attempt starts at the very minute the first ends and the scan runs, so both
         // count as open then and no single holder can be named.
         t.Attempt(2, "s2", At(10), std::nullopt);
         t.Scan(At(10));
       },
       "s1", At(5), std::string(kRefUnavailable)},
      {"another session's attempt",
       [](ProvenanceTest& t) {
         t.RefRow("session");
         t.Attempt(1, "s2", At(0), std::nullopt);
         t.Scan(At(10));
       },
       "s1", At(5), std::string(kRefUnavailable)},
      {"a session's own report",
       [](ProvenanceTest& t) {
         t.RefRow("session");
         t.Event("touched", "s1", At(10),
                 R"({"source":"session","paths":null,"refs":[{"kind":"pull_request","repo":"github.com/acme/shop","id":"42","seen_at":"0001-01-01T00:00:00Z"}]})");
       },
       "s1", At(5), std::string(kRefIndependent)},
      {"no matching event", [](ProvenanceTest& t) { t.RefRow("session"); }, "s1", At(5), std::string(kRefUnavailable)},
      {"1000 scans", [](ProvenanceTest& t) { t.ManyScans(1000); }, "s1", At(5), std::string(kRefAmbiguous)},
      {"1001 events", [](ProvenanceTest& t) { t.ManyScans(1001); }, "s1", At(5), std::string(kRefUnavailable)},
      {"oversized data",
       [](ProvenanceTest& t) {
         t.RefRow("session");
         t.Attempt(1, "s1", At(0), std::nullopt);
         // The padding takes this event past 70000 bytes. The good scan planted after it would
         // give ambiguous by itself, so an oversized event spoils the answer instead of being
         // skipped.
         t.Event("touched", "the daemon's scan", At(10),
                 R"({"source":"session","pad":")" + std::string(70000, 'x') + R"(","refs":null})");
         t.Scan(At(10));
       },
       "s1", At(5), std::string(kRefUnavailable)},
      {"empty session", [](ProvenanceTest& t) { t.RefRow("text"); }, " ", At(5), std::string(kRefUnavailable)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM events; DELETE FROM attempts; DELETE FROM task_refs");
    c.plant(*this);
    lease.reset();
    Ref ref;
    ref.Kind = "pull_request";
    // The owner and name are capitalised too, unlike in the planted rows.
    ref.Repo = "GitHub.com/Acme/Shop";
    ref.ID = "42";
    RefProvenance got = store->Capabilities().pr_inspector->PRObservationRefStatus(Context::Background(), "T-1", ref, c.session, c.at);
    EXPECT_EQ(got.status, c.want);
    // Even an unavailable status comes without an error.
    EXPECT_FALSE(got.err) << got.err->text();
  }
}

}  // namespace
}  // namespace kesh::work
