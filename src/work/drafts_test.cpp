/*
 * Exercises how a filed draft gets tied to a plan step, how such drafts and folded steps queue up
 * for Mirel, and how a draft is later filed as a task. Rows are planted straight into the database
 * with SQL, then the store's public calls or the internal read functions run over them and the
 * results are compared with exact values, events and log lines. Planting and store calls share one
 * database and a lease, which the helpers reset around store calls. A draft waits in the queue
 * only while the plan it came from is in motion, so changing a plan's state changes the answer.
 */
#include "work/internal.h"
#include "work/asks/drafts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/core/plan_model.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// Start time handed to the fixture and base for the other times in the tests, so expected times
// are written as offsets such as D0() + kHour.
Time D0() { return FromCivil(2026, 6, 4, 8, 0); }
const std::string kRepo = "remote:github.com/acme/shop";

// The Plant helpers write rows without going through the store's own checks, so a test can build
// states in any order. They paste their arguments into SQL unescaped, so no value may contain a
// single quote.
class DraftsTest : public testdata::StoreFixture {
 public:
  DraftsTest() : StoreFixture(D0()) {}
  // Every session counts as live here, so liveness does not decide any outcome. Log lines are kept
  // in order so that a test can assert both their text and their absence.
  void Configure(Options& o) override {
    o.SessionLive = [](std::string_view) { return true; };
    o.Logf = [this](std::string_view line) { logged.emplace_back(line); };
  }
  // Two filings from here differ only in their key, so a different outcome must come from the
  // database state. BySession, ByAgent and DiscoveredFrom are what the step lookup is tested
  // against: the planted attempts name ses_1, T-4 and spellings of the agent.
  Draft Filing(const std::string& key) {
    Draft d;
    d.Title = "Cache the price list";
    d.Summary = "Pages will load the prices faster.";
    d.Assignment = "builder";
    d.Repository = kRepo;
    d.BySession = "ses_1";
    d.ByAgent = "Planner";
    d.DiscoveredFrom = "T-4";
    d.WhySeparate = "The cache belongs to the builder's lane.";
    d.IdempotencyKey = key;
    return d;
  }
  Result<Task> Create(Draft d) {
    lease.reset();
    return store->Create(Context::Background(), std::move(d));
  }
  // Both extra strings must start with a comma and list the same number of columns and values, for
  // example ", drafted_by" with ", 'ses_1'". The one time given fills created_at and updated_at
  // alike; a test that needs them apart updates the row afterwards.
  void PlantTask(const std::string& id, const std::string& state, const std::string& extra_cols = "",
                 const std::string& extra_vals = "", Time at = D0()) {
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository" + extra_cols + ") VALUES ('" + id + "', 'work " + id + "', 'builder', 'me', '" + state +
        "', 's0', '" + stamp(at) + "', '" + stamp(at) + "', '" + kRepo + "'" + extra_vals + ")");
  }
  void PlantPlan(const std::string& id, const std::string& state) {
    Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('" + id + "', 'plan " + id +
        "', '" + state + "', '" + kRepo + "', 'x', 'x')");
  }
  // The removed argument is raw SQL, so a removed step is passed as "'x'" with its own quotes and
  // a live one as NULL. Every step gets position 1, so position can't settle an order between
  // steps.
  void PlantStep(const std::string& plan, const std::string& key, const std::string& task,
                 const std::string& removed = "NULL") {
    Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, removed_at, created_at, updated_at) "
        "VALUES ('" + plan + "', '" + key + "', 'task', 'Step " + key + "', 1, '" + task + "', " + removed +
        ", 'x', 'x')");
  }
  // A failed read is recorded as a test failure before the empty list is returned, so a test that
  // expects an empty queue can't pass on an error.
  std::vector<MirelItem> Queue() {
    lease.reset();
    auto q = store->MirelQueue(Context::Background());
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : std::vector<MirelItem>{};
  }
  std::vector<std::string> QueueIDs() {
    std::vector<std::string> out;
    for (const MirelItem& m : Queue()) out.push_back(m.ID);
    return out;
  }
  // The lease is reset after the read, not before it, so the result can be passed directly to a
  // store call.
  Task Load(const std::string& id) {
    auto t = loadTask(store->core(), db(), id);
    EXPECT_TRUE(t) << t.error().text();
    lease.reset();
    return t ? *t : Task{};
  }

  std::vector<std::string> logged;
};

TEST_F(DraftsTest, ADraftMadeOnAStepInMotionWaitsOnMirelUntilThePlanStops) {
  PlantTask("T-4", "active");
  // The agent is stored as ' planner' while the filing says "Planner": the match has to ignore
  // case and outer spaces. No ended_at is set, so the attempt is still open.
  Run("INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-4', 1, 'ses_1', ' planner', '" +
      stamp(D0()) + "')");
  PlantPlan("P-2", "in_motion");
  PlantStep("P-2", "api", "T-4");
  // Moves the clock past the time T-4 was planted, so the CreatedAt check below shows that the
  // draft took the time of its own filing.
  now = D0() + kHour;
  auto drafted = Create(Filing("k1"));
  ASSERT_TRUE(drafted) << drafted.error().text();
  EXPECT_EQ(drafted->State, "draft");
  EXPECT_EQ(drafted->DraftedFrom, "P-2/api");
  EXPECT_TRUE(drafted->ForMirel());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task_created' AND json_extract(data, "
                  "'$.drafted_from') = 'P-2/api'"),
            1);
  // The draft is carried on T-4, the task behind the step it was made on. Once the plan is stopped
  // the same call gives an empty string.
  EXPECT_EQ(store->Capabilities().mirel_carrier->MirelCarryOn(Context::Background(), *drafted), "T-4");

  MirelItem want;
  want.Kind = "filed";
  want.ID = drafted->ID;
  want.Title = "Cache the price list";
  want.Assignment = "builder";
  want.Repository = kRepo;
  want.FiledByAgent = "Planner";
  want.FiledBySession = "ses_1";
  want.DiscoveredFrom = "T-4";
  want.From = "P-2/api";
  want.Plan = "P-2";
  want.Key = "api";
  want.PlanRepository = kRepo;
  want.CreatedAt = D0() + kHour;
  // The whole item is compared, so fields left unset in want, such as FoldedInto, must be empty in
  // the queue too.
  EXPECT_EQ(Queue(), std::vector<MirelItem>{want});
  auto text = json::Encode(want);
  ASSERT_TRUE(text);
  // Pins the key order and the omission of empty fields: folded_into doesn't appear because
  // FoldedInto was not set.
  EXPECT_EQ(*text, "{\"kind\":\"filed\",\"id\":\"" + drafted->ID +
                       "\",\"title\":\"Cache the price list\",\"assignment\":\"builder\",\"repository\":\"" + kRepo +
                       "\",\"filed_by_agent\":\"Planner\",\"filed_by_session\":\"ses_1\",\"discovered_from\":\"T-4\","
                       "\"from\":\"P-2/api\",\"plan\":\"P-2\",\"key\":\"api\",\"plan_repository\":\"" + kRepo +
                       "\",\"created_at\":\"" + FormatRFC3339Nano(D0() + kHour) + "\"}");

  // Stopped: the same filing is the owner's draft, and the first leaves the queue with no write.
  Run("UPDATE plans SET state = 'stopped'");
  lease.reset();
  // Counted after the plan was stopped, so that the matching count below covers just the queue
  // read, the loads and the carry lookup.
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  lease.reset();
  EXPECT_TRUE(Queue().empty());
  EXPECT_FALSE(Load(drafted->ID).ForMirel());
  EXPECT_EQ(store->Capabilities().mirel_carrier->MirelCarryOn(Context::Background(), Load(drafted->ID)), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
  lease.reset();
  // A new key makes this a second filing instead of a repeat of k1.
  auto owners = Create(Filing("k2"));
  ASSERT_TRUE(owners) << owners.error().text();
  EXPECT_EQ(owners->State, "draft");
  EXPECT_EQ(owners->DraftedFrom, "");
  EXPECT_FALSE(owners->ForMirel());
  // In SQLite json_type gives NULL only when the path is absent; a JSON null would give the text
  // 'null'. The event must therefore leave drafted_from out altogether.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = '" + owners->ID +
                  "' AND json_type(data, '$.drafted_from') IS NOT NULL"),
            0);
  // Finding no step in motion is an ordinary answer, unlike a failed lookup, and must not be
  // logged.
  EXPECT_TRUE(logged.empty());
}

TEST_F(DraftsTest, TheProbesFindTheStepInOrderAndAFailedLookupMakesTheOwnersDraft) {
  PlantTask("T-4", "active");
  PlantTask("T-5", "active");
  PlantPlan("P-1", "in_motion");
  PlantPlan("P-2", "in_motion");
  PlantStep("P-1", "held-now", "T-5");
  PlantStep("P-2", "found-in", "T-4");
  struct Case {
    std::string name;
    std::string attempts;  // rows of (task, n, agent, ended)
    // The expected DraftedFrom; empty means that no step was found.
    std::string want;
  } cases[] = {
      {"discovered_from held as the filing agent wins over the task held now",
       "('T-4', 1, 'planner', 'x'), ('T-5', 1, 'planner', NULL)", "P-2/found-in"},
      {"else the task held now as the filing agent", "('T-4', 1, 'reviewer', 'x'), ('T-5', 1, 'PLANNER', NULL)",
       "P-1/held-now"},
      {"else discovered_from held as any agent", "('T-4', 1, 'reviewer', 'x')", "P-2/found-in"},
      {"nothing held", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Attempts left from the case before would satisfy an earlier probe and hide the one under
    // test.
    Run("DELETE FROM attempts");
    // The last case has no rows, and VALUES with nothing after it is a syntax error.
    if (!c.attempts.empty()) {
      std::string rows = c.attempts;
      // SQLite names the columns of a bare VALUES list column1, column2 and so on. Selecting from
      // it lets each case give four values while the session and start time are filled in once.
      Run("INSERT INTO attempts (task_id, n, agent, ended_at, session, started_at) SELECT column1, column2, column3, "
          "column4, 'ses_1', 'x' FROM (VALUES " + rows + ")");
    }
    auto d = Create(Filing("probe-" + std::to_string(++n)));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->DraftedFrom, c.want);
  }

  // A lookup that fails is logged and leaves the owner's draft.
  Run("ALTER TABLE attempts RENAME TO attempts_gone");
  // With the attempts table renamed the lookup hits an SQL error, yet the filing must still
  // succeed.
  auto d = Create(Filing("probe-failed"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->State, "draft");
  EXPECT_EQ(d->DraftedFrom, "");
  // One line, naming T-4: the first failed probe ends the search, so the later probes add no lines
  // of their own.
  ASSERT_EQ(logged.size(), 1u);
  // Only the start is compared, because the database's own error text follows the last colon.
  EXPECT_TRUE(logged[0].starts_with("kesh: could not tell whether ses_1's filing \"Cache the price list\" was made "
                                    "on a plan step, so it is your draft: work: reading whether ses_1 held T-4: "))
      << logged[0];
  EXPECT_TRUE(logged[0].ends_with("\n"));
}

TEST_F(DraftsTest, TheQueueIsOrderedByTimeThenNumberAndFoldedStepsTakeTheirFoldTime) {
  PlantPlan("P-2", "in_motion");
  PlantPlan("P-3", "in_motion");
  PlantPlan("P-4", "stopped");
  const std::string drafted = ", drafted_from, drafted_by, created_by_agent";
  // T-10 and T-9 share a time, so the number decides. Compared as text, T-10 would come first; the
  // expected order has T-9 ahead.
  PlantTask("T-10", "draft", drafted, ", 'P-2/api', 'ses_1', 'planner'", D0());
  PlantTask("T-9", "draft", drafted, ", 'P-2/api', 'ses_1', 'planner'", D0());
  PlantTask("T-11", "draft", drafted, ", 'P-4/api', 'ses_1', 'planner'", D0());          // plan stopped
  PlantTask("T-12", "ready");
  PlantTask("T-13", "draft", drafted, ", 'P-9/api', 'ses_1', 'planner'", D0());          // no such plan
  PlantTask("T-14", "ready", drafted, ", 'P-2/api', 'ses_1', 'planner'", D0());          // filed already
  // A folded step task made long ago, folded twice; the newest fold sets its time.
  PlantTask("T-3", "folded", ", folded_into", ", 'T-12'", D0() - 24 * kHour);
  Run("UPDATE tasks SET updated_at = '" + stamp(D0() + 5 * kHour) + "' WHERE id = 'T-3'");
  // The times around T-3 are set to tell the sources apart: created at -24h, folded at -1h and
  // +2h, rerouted at +4h, updated at +5h. The expected time is +2h, so neither the later event of
  // another kind nor updated_at may win.
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(D0() - kHour) +
      "', 'folded', 'T-3', 'x', '{}'), ('" + stamp(D0() + 2 * kHour) + "', 'folded', 'T-3', 'x', '{}'), ('" +
      stamp(D0() + 4 * kHour) + "', 'rerouted', 'T-3', 'x', '{}')");
  PlantStep("P-3", "login-fix", "T-3");
  // Folded without an event: its updated_at.
  PlantTask("T-6", "folded", ", folded_into", ", 'T-12'", D0() - 48 * kHour);
  Run("UPDATE tasks SET updated_at = '" + stamp(D0() + 3 * kHour) + "' WHERE id = 'T-6'");
  PlantStep("P-2", "web", "T-6");
  // Not waiting: a removed step, and a step of a stopped plan.
  PlantTask("T-7", "folded", ", folded_into", ", 'T-12'");
  PlantStep("P-2", "gone", "T-7", "'x'");
  PlantStep("P-4", "old", "T-7");

  const std::vector<MirelItem> q = Queue();
  std::vector<std::string> ids;
  for (const MirelItem& m : q) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"T-9", "T-10", "T-3", "T-6"}));
  // Stops the test here if the size is wrong, since q[2] and q[3] are read below.
  ASSERT_EQ(q.size(), 4u);
  const MirelItem& folded = q[2];
  EXPECT_EQ(folded.Kind, "folded_step");
  EXPECT_EQ(folded.CreatedAt, D0() + 2 * kHour);
  // The title is the step's own, not the folded task's 'work T-3'.
  EXPECT_EQ(folded.Title, "Step login-fix");
  EXPECT_EQ(folded.From, "P-3/login-fix");
  EXPECT_EQ(folded.Plan, "P-3");
  EXPECT_EQ(folded.Key, "login-fix");
  EXPECT_EQ(folded.FoldedInto, "T-12");
  // Stays empty although the task row has created_by_session 's0'.
  EXPECT_EQ(folded.FiledBySession, "");
  EXPECT_EQ(folded.FoldedStepLine(), "P-3/login-fix — folded into T-12, waits on Mirel to settle it");
  EXPECT_EQ(folded.FoldedStepAsk(), "P-3/login-fix — folded into T-12, waits on you to settle it");
  EXPECT_EQ(q[3].CreatedAt, D0() + 3 * kHour);

  // The board's ordering puts the assignment first.
  Run("UPDATE tasks SET assignment = 'auditor' WHERE id = 'T-6'");
  // By time T-6 is last, at +3h; by assignment 'auditor' sorts before 'builder' and brings it to
  // the front.
  lease.reset();
  auto board = ::kesh::work::internal::SQLiteAccess::AsksOf(*store).mirelQueue(Context::Background(), kMirelByAssignment);
  ASSERT_TRUE(board) << board.error().text();
  ASSERT_FALSE(board->empty());
  EXPECT_EQ(board->front().ID, "T-6");
  // The ordering is not free SQL: text that mirelQueue doesn't accept is refused as an invalid
  // argument before any list is returned.
  auto spliced = ::kesh::work::internal::SQLiteAccess::AsksOf(*store).mirelQueue(Context::Background(), "id; DROP TABLE tasks");
  ASSERT_FALSE(spliced);
  EXPECT_EQ(spliced.error().code(), Code::kInvalidArgument);
}

// A missing table must read as nothing waiting, not as an error, which Queue would report as a
// failure.
TEST_F(DraftsTest, AnOlderFileWithoutTheTablesHasAnEmptyQueue) {
  Run("DROP TABLE plan_steps");
  lease.reset();
  EXPECT_TRUE(Queue().empty());
}

TEST_F(DraftsTest, FilingADraftMovesItOnceWithOneEvent) {
  PlantTask("T-1", "ready");
  PlantTask("T-2", "draft", ", drafted_by", ", 'ses_1'");
  PlantTask("T-3", "draft", ", drafted_by", ", 'ses_2'");
  // T-1 is unfinished, so filing T-2 has to give "blocked", while T-3 has no blocker and becomes
  // "ready".
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-2', 'T-1', 'task')");
  struct Case {
    std::string id, state, drafted_by;
  } cases[] = {{"T-2", "blocked", "ses_1"}, {"T-3", "ready", "ses_2"}};
  const Time at = D0() + kHour;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The caller opens and commits the transaction around fileDraftTx, so the state change and its
    // event land together.
    auto tx = db().BeginImmediate();
    ASSERT_TRUE(tx);
    // The extra field is raw JSON, so the string value carries its own quotes.
    auto got = fileDraftTx(store->core(), db(), c.id, at, "ses_owner", {{"via", json::Raw::Trusted("\"app\"")}});
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(got->State, c.state);
    EXPECT_EQ(got->UpdatedAt, at);
    // Data is matched as exact text, which fixes the key order: drafted_by, state, then via.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'filed' AND task_id = '" + c.id +
                    "' AND actor = 'ses_owner' AND data = '{\"drafted_by\":\"" + c.drafted_by + "\",\"state\":\"" +
                    c.state + "\",\"via\":\"app\"}'"),
              1);
  }
  // Already filed: given back, nothing written.
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  auto tx = db().BeginImmediate();
  ASSERT_TRUE(tx);
  // Called an hour later than the first filing; UpdatedAt staying at the earlier time shows that
  // the row was left alone.
  auto again = fileDraftTx(store->core(), db(), "T-3", D0() + 2 * kHour, "ses_owner", {});
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(again->State, "ready");
  EXPECT_EQ(again->UpdatedAt, at);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
}

TEST_F(DraftsTest, PlanReadsAndTheFilingKey) {
  PlantTask("T-4", "ready");
  PlantPlan("P-10", "in_motion");
  PlantPlan("P-2", "stopped");
  PlantPlan("P-3", "in_motion");
  PlantStep("P-2", "early", "T-4");
  PlantStep("P-10", "late", "T-4");
  PlantStep("P-3", "removed", "T-4", "'x'");
  // The result has two layers: an error when the read fails, and an empty optional when the task
  // is on no step, as for T-9 below.
  auto step = planStepOf(db(), "T-4");
  ASSERT_TRUE(step) << step.error().text();
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->Plan, "P-10") << "a plan in motion comes first";
  auto in_motion = stepInMotionOf(db(), "T-4");
  ASSERT_TRUE(in_motion);
  EXPECT_EQ(*in_motion, "P-10/late");
  auto none = planStepOf(db(), "T-9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Live is about the step, not the plan: P-2 is stopped and its step is still found.
  auto live = liveStep(db(), "P-2", "early");
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->TaskID, "T-4");
  // A removed step and one that never existed get the same refusal.
  for (const char* key : {"removed", "missing"}) {
    auto gone = liveStep(db(), "P-3", key);
    ASSERT_FALSE(gone);
    ASSERT_NE(AsRefusal(gone.error()), nullptr);
    EXPECT_EQ(AsRefusal(gone.error())->sentence, std::string("P-3 has no step \"") + key + "\".");
  }
  auto plan = loadPlanRow(db(), "P-9");
  ASSERT_FALSE(plan);
  ASSERT_NE(AsRefusal(plan.error()), nullptr);
  EXPECT_EQ(AsRefusal(plan.error())->sentence, "there is no plan P-9.");

  // Both events carry the same time, so it can't pick between them; the key of the one inserted
  // first must be returned.
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('x', 'task_created', 'T-4', 'a', "
      "'{\"idempotency_key\":\"first\"}'), ('x', 'task_created', 'T-4', 'a', '{\"idempotency_key\":\"second\"}')");
  auto key = filingKeyOf(db(), "T-4");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "first");
  // A task with no creation event gives an empty key, not an error.
  auto no_key = filingKeyOf(db(), "T-5");
  ASSERT_TRUE(no_key);
  EXPECT_EQ(*no_key, "");

  // Rows come back in the query's order. Ids sort as text here, so P-10 precedes P-2, and the
  // removed step in P-3 is included because the query doesn't filter it.
  auto ids = queryIDs(db(), "SELECT plan_id FROM plan_steps WHERE task_id = ? ORDER BY plan_id", "T-4");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"P-10", "P-2", "P-3"}));
  auto bad = queryIDs(db(), "SELECT nothing FROM nowhere");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace kesh::work
