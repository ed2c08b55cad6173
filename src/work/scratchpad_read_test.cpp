/*
 * Checks the Scratchpad's read of one repository's tasks: which tasks qualify, how they are capped
 * and ordered, and what blockers and attempts they carry. Most tests plant rows by SQL on the
 * fixture's connection, give that connection back, then read through the store's repository_tasks
 * capability. Statement tracing and a derivation memo bound the work done by a read. One test goes
 * through filing, claiming and completing instead, to show that the real verbs leave rows the read
 * understands.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "work/internal.h"
#include "work/core/ids.h"
#include "work/core/plan_derive.h"
#include "work/board/recent.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;
using testdata::PlanStart;

// The instant the Scratchpad looks back to.
Time Window() { return PlanStart() + 24 * kHour; }

// Adds row planting, statement tracing and a short form of the read to the plan fixture.
class ScratchpadTest : public testdata::PlanFixture {
 public:
  // A task of the plan's repository, planted with its times as stored text.
  void Planted(const std::string& id, const std::string& state, const std::string& created,
               const std::string& updated, const std::string& repo = kPlanRepo) {
    // Writing the row directly allows states and time texts that the verbs would not be asked for
    // here. The repository key is the lowercased repository, which lets a differently cased name
    // find the row.
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_by_agent, created_at, "
        "updated_at, repository, repository_key) VALUES (?, ?, 'builder', 'me', ?, 'ses_f', 'filer', ?, ?, ?, "
        "lower(?))",
        id, "work " + id, state, created, updated, repo, repo);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Planted(const std::string& id, const std::string& state, Time created, Time updated,
               const std::string& repo = kPlanRepo) {
    Planted(id, state, stamp(created), stamp(updated), repo);
  }
  // The kind is "task" or "step"; a step is named as plan/step. The tests also use this to name
  // steps that do not exist.
  void Blocks(const std::string& task, const std::string& by, const std::string& kind) {
    auto r = db().Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, ?)", task, by,
                      kind);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Every statement run on the fixture's connection, which the reads lease
  // back from the pool.
  void Trace() {
    // The trace is set while the connection is still leased, and only then is the connection
    // returned. Each statement is copied into a string of its own.
    db().SetTrace([this](std::string_view sql) { statements.emplace_back(sql); });
    lease.reset();
  }
  // Counts statements that filter on the repository key, leaving out others such as those that
  // load plans. The comparison yields 0 or 1, which is added up.
  size_t OwnQueries() const {
    size_t n = 0;
    for (const std::string& s : statements) n += s.find("repository_key = ?") != std::string::npos;
    return n;
  }
  Result<std::vector<ScratchpadTask>> Read(const std::string& repo = kPlanRepo, Time since = Window()) {
    // Returns the fixture's connection before the store needs one.
    lease.reset();
    return store->Capabilities().repository_tasks->ScratchpadTasks(Context::Background(), repo, since);
  }
  static std::vector<std::string> IDs(const std::vector<ScratchpadTask>& ts) {
    std::vector<std::string> out;
    for (const ScratchpadTask& t : ts) out.push_back(t.ID);
    return out;
  }

  std::vector<std::string> statements;
};

TEST_F(ScratchpadTest, ABlankRepositoryReadsNothingAndNoTaskRunsOneQuery) {
  Trace();
  for (const std::string repo : {"", "   "}) {
    auto got = Read(repo);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->empty());
  }
  // A blank name, spaces included, is settled before any SQL runs.
  EXPECT_TRUE(statements.empty());
  auto got = Read("remote:github.com/acme/none");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
  // With no task found, the queries for blockers and attempts are skipped.
  EXPECT_EQ(statements.size(), 1u);
}

// An open task qualifies at any age; an ended one only if it was updated at or after the instant.
// T-3 sits exactly on the boundary and is in, while T-7, one second earlier, is out.
TEST_F(ScratchpadTest, OpenTasksAndTasksChangedSinceTheInstantQualify) {
  const Time before = Window() - 2 * kHour;
  Planted("T-1", "ready", PlanStart() - 365 * 24 * kHour, PlanStart() - 365 * 24 * kHour);  // open, long ago
  Planted("T-2", "completed", before, before);                                              // ended before
  Planted("T-3", "failed", before, Window());                                               // ended, updated since
  Planted("T-4", "declined", Window() + kHour, Window() + kHour);                           // created since
  Planted("T-5", "waiting_for_human", before, before);
  Planted("T-6", "ready", before, before, "remote:github.com/acme/other");
  Planted("T-7", "folded", before, Window() - kSecond);
  // The name is matched without regard to case or outer spaces, yet the task reports its
  // repository as stored.
  auto got = Read(" Remote:GitHub.com/Acme/Shop ");
  ASSERT_TRUE(got) << got.error().text();
  // T-1 is a year older, T-3 and T-5 share a creation time and so go by id, and T-4 was created
  // last.
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"T-1", "T-3", "T-5", "T-4"}));  // one instant: by id as text
  const ScratchpadTask& first = got->front();
  EXPECT_EQ(first.Title, "work T-1");
  EXPECT_EQ(first.Repository, kPlanRepo);
  EXPECT_EQ(first.CreatedBySession, "ses_f");
  EXPECT_EQ(first.CreatedByAgent, "filer");
  EXPECT_EQ(first.Assignment, "builder");
  EXPECT_FALSE(first.Closed());
  EXPECT_TRUE(got->at(1).Closed());
}

TEST_F(ScratchpadTest, TheCapKeepsOpenTasksFirstThenTheNewestUpdated) {
  // 1,900 open tasks and 200 ended ones updated since, the ended ones more
  // recently than any open one.
  ASSERT_TRUE(db().Exec("BEGIN"));
  const Time early = Window() - 30 * 24 * kHour;
  for (int i = 1; i <= 2100; ++i) {
    const bool open = i <= 1900;
    // T-9 and T-10 share the earliest creation time, which tests the tie: as text, "T-10" sorts
    // before "T-9". T-1 follows at one second past early.
    const Time created = i == 9 || i == 10 ? early - kHour : early + i * kSecond;
    // Ended tasks get the later update times, so a cap that went by update time alone would push
    // out open ones.
    Planted(fmt::format("T-{}", i), open ? "ready" : "completed", created,
            open ? early + i * kSecond : Window() + i * kSecond);
  }
  Blocks("T-1950", "T-1", "task");  // T-1950 falls beyond the cap
  // T-1950 gets an attempt as well as a blocker, so that rows of a dropped task would show up if
  // they were attached to the wrong one.
  ASSERT_TRUE(db().Run("INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-1950', 1, 's', 'a', ?)",
                       stamp(early)));
  ASSERT_TRUE(db().Exec("COMMIT"));
  auto got = Read();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), static_cast<size_t>(ScratchpadTaskCap));
  size_t open = 0;
  for (const ScratchpadTask& t : *got) {
    open += !t.Closed();
    if (t.Closed()) {
      // The 1,900 open tasks leave room for 100 ended ones. The newest updated of T-1901 to T-2100
      // are T-2001 to T-2100, hence a counter above 2000.
      EXPECT_GT(idCounter(t.ID), 2000) << t.ID;  // the 100 most recently updated
    }
    EXPECT_NE(t.ID, "T-1950");
    EXPECT_TRUE(t.Blockers.empty());
    EXPECT_TRUE(t.Attempts.empty());
  }
  EXPECT_EQ(open, 1900u);
  EXPECT_EQ(got->at(0).ID, "T-10");
  EXPECT_EQ(got->at(1).ID, "T-9");
  EXPECT_EQ(got->at(2).ID, "T-1");
  // The cap picks by openness and update time, but the result is handed back in order of creation.
  for (size_t i = 1; i < got->size(); ++i) EXPECT_LE(got->at(i - 1).CreatedAt, got->at(i).CreatedAt);
}

TEST_F(ScratchpadTest, BlockersTellTheirStateAndWhenTheyClosed) {
  const Time stopped = PlanStart() + 3 * kHour;
  const Time reached = PlanStart() + 2 * kHour;
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "gate", "gate", 1);
  // The open question is what makes the gate read "waiting on you".
  Question("P-1", "gate");
  Step("P-1", "ship", "milestone", 2, "reached_at = '" + stamp(reached) + "'");
  // The plan is stopped, so its unfinished gate counts as closed at the moment the plan stopped.
  Plan("P-2", "stopped", PlanStart(), stopped);
  Step("P-2", "review", "gate", 1);
  const Time before = Window() - kHour;
  Planted("T-2", "completed", before, before);
  Planted("T-3", "ready", before, before);
  Planted("T-10", "blocked", before, Window());
  // Inserted out of order on purpose, as are the two tasks below, so the expected order must come
  // from the read. P-9 has no plan at all, and P-1/nokey names a missing step of a real plan.
  for (const std::string step : {"P-2/review", "P-1/ship", "P-9/gone", "P-1/gate", "P-1/nokey"})
    Blocks("T-10", step, "step");
  Blocks("T-10", "T-3", "task");
  Blocks("T-10", "T-2", "task");
  auto got = Read();
  ASSERT_TRUE(got) << got.error().text();
  // T-2 ended before the instant: a blocker, not a task of the read.
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{"T-10", "T-3"}));
  // Tasks come before steps, each group by id. A closed blocker carries its closing time: the last
  // update for T-2, reached_at for P-1/ship, the plan's stop for P-2/review. Open and unknown ones
  // carry a zero time.
  const std::vector<ScratchpadBlocker> want = {
      {"T-2", "completed", "task", before},
      {"T-3", "ready", "task", Time{}},
      {"P-1/gate", "waiting on you", "step", Time{}},
      {"P-1/nokey", "unknown step", "step", Time{}},
      {"P-1/ship", "completed", "step", reached},
      {"P-2/review", "completed", "step", stopped},
      {"P-9/gone", "unknown step", "step", Time{}},
  };
  EXPECT_EQ(got->at(0).Blockers, want);
  EXPECT_TRUE(got->at(1).Blockers.empty());
}

// The cost must follow the number of plans, not the number of blockers.
TEST_F(ScratchpadTest, TenStepBlockersOverTwoPlansRunFourQueriesAndTwoDerivations) {
  Plan("P-1", "in_motion", PlanStart());
  Plan("P-2", "in_motion", PlanStart());
  for (int k = 1; k <= 5; ++k) {
    Step("P-1", fmt::format("s{}", k), "milestone", k);
    Step("P-2", fmt::format("s{}", k), "handoff", k);
  }
  for (int i = 1; i <= 5; ++i) {
    const std::string id = fmt::format("T-{}", i);
    Planted(id, "blocked", Window(), Window());
    Blocks(id, fmt::format("P-1/s{}", i), "step");
    Blocks(id, fmt::format("P-2/s{}", i), "step");
  }
  // Tracing starts after the planting, and it also returns the connection, which matters here
  // because Read is not used.
  Trace();
  deriveMemo memo;
  // Calls the board directly, since the memo with its counters cannot be passed through the
  // capability.
  auto got = ::kesh::work::internal::SQLiteAccess::BoardOf(*store).scratchpadTasks(Context::Background(), kPlanRepo, Window(), &memo);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 5u);
  for (const ScratchpadTask& t : *got) EXPECT_EQ(t.Blockers.size(), 2u) << t.ID;
  EXPECT_EQ(OwnQueries(), 4u);
  EXPECT_EQ(memo.derivations, 2);
  // Ten step blockers over two plans: the first of each plan derives it, and the other eight reuse
  // the result.
  EXPECT_EQ(memo.hits, 8);
}

TEST_F(ScratchpadTest, AttemptsComeInOrderAndUnreadableTimesReadAsZero) {
  // Neither text parses as a time. The task still qualifies because it is active, so its update
  // time does not matter.
  Planted("T-1", "active", "yesterday-ish", "soon");
  Planted("T-2", "ready", Window(), Window());
  // Attempt 2 is inserted before attempt 1, so the order by number has to come from the read. The
  // first two bound times belong to attempt 2, the third is the end of attempt 1.
  ASSERT_TRUE(db().Run(
      "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, outcome, "
      "checkpoint_path, note) VALUES ('T-1', 2, 'ses_b', 'builder', ?, ?, NULL, NULL, '', ''), "
      "('T-1', 1, 'ses_a', 'builder', 'whenever', '', ?, 'failed', '/tmp/cp', 'it broke')",
      stamp(Window()), stamp(Window() + 10 * kMinute), stamp(Window() - kMinute)));
  auto got = Read();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{"T-1", "T-2"}));  // a zero creation time sorts first
  const ScratchpadTask& t = got->front();
  EXPECT_EQ(t.CreatedAt, Time{});
  EXPECT_EQ(t.UpdatedAt, Time{});
  ASSERT_EQ(t.Attempts.size(), 2u);
  const Attempt& first = t.Attempts[0];
  EXPECT_EQ(first.N, 1);
  EXPECT_EQ(first.Session, "ses_a");
  // An unreadable start reads as a zero time, not as an error that would lose the whole read.
  EXPECT_EQ(first.StartedAt, Time{});
  // An empty stored text means no lease expiry, just as a NULL end time below means not ended.
  EXPECT_FALSE(first.LeaseExpiresAt);
  EXPECT_EQ(first.EndedAt, Window() - kMinute);
  EXPECT_EQ(first.Outcome, "failed");
  EXPECT_EQ(first.CheckpointPath, "/tmp/cp");
  EXPECT_EQ(first.Note, "it broke");
  const Attempt& second = t.Attempts[1];
  EXPECT_EQ(second.TaskID, "T-1");
  EXPECT_EQ(second.N, 2);
  EXPECT_EQ(second.StartedAt, Window());
  EXPECT_EQ(second.LeaseExpiresAt, Window() + 10 * kMinute);
  EXPECT_FALSE(second.EndedAt);
  EXPECT_EQ(second.Outcome, "");
  EXPECT_TRUE(got->at(1).Attempts.empty());
}

TEST_F(ScratchpadTest, ThroughTheVerbsAFiledClaimedTaskCarriesItsBlockerAndAttempt) {
  const std::string blocker = FileFor("a", kPlanRepo);
  // The second task is filed as blocked by the first.
  const std::string waiting = FileFor("b", kPlanRepo, {blocker});
  lease.reset();
  ClaimReq c;
  c.Task = blocker;
  c.Repository = kPlanRepo;
  c.Session = "ses_w";
  c.Agent = "builder";
  c.Capacity = "available";
  auto claimed = store->Claim(Context::Background(), c);
  ASSERT_TRUE(claimed) << claimed.error().text();
  // Moves the clock an hour on, so that the completion time can be told from the filing and
  // claiming time.
  now = PlanStart() + kHour;
  CompleteReq done;
  done.Task = blocker;
  done.Session = "ses_w";
  ASSERT_TRUE(store->Complete(Context::Background(), done));
  auto got = Read(kPlanRepo, PlanStart());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(IDs(*got), (std::vector<std::string>{blocker, waiting}));
  ASSERT_EQ(got->at(0).Attempts.size(), 1u);
  EXPECT_EQ(got->at(0).Attempts[0].Outcome, "completed");
  EXPECT_EQ(got->at(0).Attempts[0].EndedAt, PlanStart() + kHour);
  EXPECT_TRUE(got->at(0).Closed());
  ASSERT_EQ(got->at(1).Blockers.size(), 1u);
  // The blocker's closing time is the moment of completion, the same instant at which its attempt
  // ended.
  EXPECT_EQ(got->at(1).Blockers[0], (ScratchpadBlocker{blocker, "completed", "task", PlanStart() + kHour}));
}

TEST(ScratchpadTaskClosed, OnlyTheEndedStatesAreClosed) {
  // States match exactly: "Completed" with a capital and an empty state both count as open.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"completed", true}, {"failed", true},  {"folded", true},  {"declined", true},
      {"ready", false},    {"blocked", false}, {"active", false}, {"waiting_for_human", false},
      {"draft", false},    {"", false},        {"Completed", false},
  };
  for (const auto& [state, closed] : cases) {
    SCOPED_TRACE(state);
    ScratchpadTask t;
    t.State = state;
    EXPECT_EQ(t.Closed(), closed);
  }
}

}  // namespace
}  // namespace kesh::work
