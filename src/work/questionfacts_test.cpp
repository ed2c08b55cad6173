/*
 * Checks the facts added to an open question: which blocked tasks its task would free, whether the
 * asker could resume at once, and the line saying who prepared it. Most tests plant tasks, plans
 * and steps with raw SQL, then call blockedDependents or questionFacts directly. Two go through
 * the store instead, one comparing the board's snapshot with the direct read and one completing a
 * task to see what is really released. The fixture drops its lease between direct SQL and calls on
 * the store. The preparation line needs no store at all.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/internal.h"
#include "work/core/questionfacts.h"
#include "work/board/snapshot.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time FactsK0() { return FromCivil(2026, 6, 1, 9, 0); }

// Holds the two inputs of the liveness rule, the set of live sessions and whether the store may
// ask about sessions at all, next to helpers that plant rows and build questions.
class FactsTest : public testdata::StoreFixture {
 public:
  FactsTest() : StoreFixture(FactsK0() + kHour) {}
  void Configure(Options& o) override {
    if (withLiveness) {
      // The callback looks in the set each time it is called, so a test can change who is live
      // without reopening the store. Leaving the callback out gives a store that cannot see
      // sessions.
      o.SessionLive = [this](std::string_view s) { return live.contains(std::string(s)); };
    }
  }
  // Task rows planted by number, state and blockers.
  void Task(int n, const std::string& state, std::vector<std::string> blockers = {}) {
    const std::string id = "T-" + std::to_string(n), at = "'" + stamp(FactsK0()) + "'";
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository) VALUES ('" + id + "', 'Task " + std::to_string(n) + "', 'fenlow', 'owner', '" + state +
        "', 's', " + at + ", " + at + ", 'github.com/octo/app')");
    for (const std::string& b : blockers) {
      // The kind comes from the id's form: "P-3/open" is stored as a step and "T-4" as a task.
      // Nothing checks that the blocker exists, which lets a test plant one that is missing.
      const bool step = b.starts_with("P-");
      Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + id + "', '" + b + "', '" +
          (step ? "step" : "task") + "')");
    }
  }
  std::vector<QuestionTaskRef> Dependents(const std::string& kind, const std::string& id) {
    auto got = blockedDependents(Context::Background(), db(), kind, id);
    EXPECT_TRUE(got) << got.error().text();
    // A failed read has already been recorded by the expectation, so the empty list merely lets
    // the test run on.
    return got ? *got : std::vector<QuestionTaskRef>{};
  }
  static std::vector<std::string> IDs(const std::vector<QuestionTaskRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.ID);
    return out;
  }
  // Builds the question in memory and writes no row. The default asker is in the live set, so a
  // test that wants no resume has to name another session, such as ses_gone.
  HumanRequest Open(const std::string& task, const std::string& session = "ses_a") {
    HumanRequest q;
    q.ID = 1;
    q.TaskID = task;
    q.AskedBySession = session;
    q.AskedAt = FactsK0();
    q.AskAgent = "fenlow";
    return q;
  }
  bool withLiveness = true;
  std::set<std::string> live{"ses_a"};
};

TEST_F(FactsTest, AQuestionUnblocksTheTasksWaitingOnlyOnItsTask) {
  Task(4, "waiting_for_human");
  Task(5, "ready");
  Task(6, "completed");
  Task(9, "blocked", {"T-4"});
  Task(10, "blocked", {"T-4"});
  Task(11, "blocked", {"T-4", "T-5"});
  // T-5 is still open, so answering on T-4 would not free T-11. T-12 below differs only in that
  // its second blocker is completed, and it is counted.
  Task(12, "blocked", {"T-4", "T-6"});
  Task(13, "ready", {"T-4"});  // not blocked, so not counted
  const std::vector<QuestionTaskRef> deps = Dependents("task", "T-4");
  // The order is by id number; sorted as text, T-10 would come before T-9.
  EXPECT_EQ(deps, (std::vector<QuestionTaskRef>{{"T-9", "Task 9", "blocked"},
                                                 {"T-10", "Task 10", "blocked"},
                                                 {"T-12", "Task 12", "blocked"}}));
  lease.reset();
  OpenQuestion rec;
  // The asker is not live, so Resumes stays unset and the dependents alone account for the facts.
  ASSERT_TRUE(questionFacts(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), "fenlow", rec, Open("T-4", "ses_gone")));
  ASSERT_TRUE(rec.Unblocks);
  EXPECT_EQ(IDs(rec.Unblocks->Tasks), (std::vector<std::string>{"T-9", "T-10", "T-12"}));
  EXPECT_EQ(rec.Unblocks->Count, 3);
  EXPECT_FALSE(rec.Unblocks->Resumes);
  auto j = json::Encode(*rec.Unblocks);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "{\"tasks\":[{\"id\":\"T-9\",\"title\":\"Task 9\",\"state\":\"blocked\"},{\"id\":\"T-10\","
                "\"title\":\"Task 10\",\"state\":\"blocked\"},{\"id\":\"T-12\",\"title\":\"Task 12\",\"state\":"
                "\"blocked\"}],\"count\":3}");

  // An answered question gets nothing, nor one with no dependents whose
  // asker has ended.
  HumanRequest answered = Open("T-4");
  // T-4 still has three dependents and its asker is live, so the answer time is the one thing that
  // empties the facts.
  answered.AnsweredAt = FactsK0();
  OpenQuestion none;
  ASSERT_TRUE(questionFacts(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), "fenlow", none, answered));
  EXPECT_FALSE(none.Unblocks);
  // T-5 does block T-11, but T-4 holds that task as well, so T-5 has no dependents of its own.
  ASSERT_TRUE(questionFacts(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), "fenlow", none, Open("T-5", "ses_gone")));
  EXPECT_FALSE(none.Unblocks);
}

// The board reads a question's dependents only when its task blocks a
// blocked task: each question on the board unblocks what the dependents'
// own read gives, whether its task blocks blocked tasks, only a ready or
// an ended one, a blocked task held by another open blocker, or nothing.
TEST_F(FactsTest, TheBoardsQuestionsUnblockWhatTheirOwnReadGives) {
  Task(4, "waiting_for_human");
  Task(5, "waiting_for_human");
  Task(7, "waiting_for_human");
  Task(8, "waiting_for_human");
  Task(9, "blocked", {"T-4"});
  Task(10, "blocked", {"T-4"});
  // Held by two open tasks, T-11 counts for neither question: T-4 is left with T-9 and T-10, and
  // T-5 with none.
  Task(11, "blocked", {"T-4", "T-5"});
  Task(13, "ready", {"T-5"});
  Task(14, "completed", {"T-8"});
  for (const char* t : {"T-4", "T-5", "T-7", "T-8"})
    Run(std::string("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
                    "recommended, satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) "
                    "VALUES ('") + t + "', 'Which?', 'ses_gone', '" + stamp(FactsK0()) +
        "', 'words', '', '', '', '', '', '')");
  // A line lists the questions of the tasks its repository key names.
  Run("UPDATE tasks SET repository_key = repository");
  lease.reset();
  WorkTopic t;
  auto e = store->Snapshot(Context::Background(), t);
  ASSERT_TRUE(e) << e.error().text();
  // A question whose facts could not be read looks just like one that unblocks nothing, so the
  // errors are ruled out before the comparison.
  ASSERT_TRUE(t.FactErrors.empty()) << t.FactErrors.front();
  std::map<std::string, int64_t> counts;
  for (const AgentWork& line : t.Agents)
    for (const OpenQuestion& q : line.Questions) {
      SCOPED_TRACE(q.Task);
      const std::vector<QuestionTaskRef> deps = Dependents("task", q.Task);
      // Dependents has just used the fixture's database again, so the lease is dropped on each
      // pass.
      lease.reset();
      counts[q.Task] = q.Unblocks ? q.Unblocks->Count : 0;
      EXPECT_EQ(q.Unblocks ? q.Unblocks->Tasks : std::vector<QuestionTaskRef>{}, deps);
    }
  // The loop would pass on a board without questions; comparing the whole map proves that all four
  // were listed.
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"T-4", 2}, {"T-5", 0}, {"T-7", 0}, {"T-8", 0}}));
}

TEST_F(FactsTest, StepBlockersHoldOnlyWhileTheirStepIsOpen) {
  const std::string at = "'" + stamp(FactsK0()) + "'";
  Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-3', 'Ship', 'in_motion', "
      "'github.com/octo/app', " + at + ", " + at + ")");
  Task(7, "active");
  Task(8, "completed");
  // A step's own row says nothing of being done here. P-3/open and P-3/done differ in the task
  // they point to, one active and one completed.
  Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at, task_id) VALUES "
      "('P-3', 'open', 'task', 'Open', 1, " + at + ", " + at + ", 'T-7'), "
      "('P-3', 'done', 'task', 'Done', 2, " + at + ", " + at + ", 'T-8')");
  Task(4, "waiting_for_human");
  Task(20, "blocked", {"T-4", "P-3/open"});
  Task(21, "blocked", {"T-4", "P-3/done"});
  Task(22, "blocked", {"T-4", "P-3/missing"});
  Task(23, "blocked", {"P-3/open"});
  // T-20 is left out because P-3/open still holds it. T-21 waits on a done step and T-22 on one
  // that does not exist, and neither holds a task back.
  EXPECT_EQ(IDs(Dependents("task", "T-4")), (std::vector<std::string>{"T-21", "T-22"}));
  EXPECT_EQ(IDs(Dependents("step", "P-3/open")), (std::vector<std::string>{"T-23"}));
}

TEST_F(FactsTest, AnEndedTaskReleasesWhatWaitsOnlyOnIt) {
  const std::string at = "'" + stamp(FactsK0()) + "'";
  Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-3', 'Ship', 'in_motion', "
      "'github.com/octo/app', " + at + ", " + at + ")");
  Task(7, "active");
  Task(8, "completed");
  Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at, task_id) VALUES "
      "('P-3', 'open', 'task', 'Open', 1, " + at + ", " + at + ", 'T-7'), "
      "('P-3', 'done', 'task', 'Done', 2, " + at + ", " + at + ", 'T-8')");
  // T-1 is planted ready so that it can be claimed and then completed below.
  Task(1, "ready");
  Task(5, "ready");
  Task(2, "blocked", {"T-1"});
  Task(3, "blocked", {"T-1", "T-5"});
  Task(4, "blocked", {"T-1", "P-3/done"});
  Task(6, "blocked", {"T-1", "P-3/open"});
  EXPECT_EQ(IDs(Dependents("task", "T-1")), (std::vector<std::string>{"T-2", "T-4"}));
  lease.reset();
  ClaimReq c;
  c.Task = "T-1";
  c.Repository = "github.com/octo/app";
  c.Session = "ses_a";
  c.Agent = "fenlow";
  c.Capacity = "available";
  // The claim comes first, under the same session that then completes the task.
  ASSERT_TRUE(store->Claim(Context::Background(), c));
  auto done = store->Complete(Context::Background(), CompleteReq{"T-1", "ses_a", {}, "merged", {}});
  ASSERT_TRUE(done) << done.error().text();
  // The release agrees with the list read before it: T-2 and T-4 become ready, while T-5 still
  // holds T-3 and P-3/open still holds T-6.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE state = 'ready' AND id IN ('T-2', 'T-4')"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE state = 'blocked' AND id IN ('T-3', 'T-6')"), 2);
  // Each released task gets one event, with the finished task as its actor.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'unblocked' AND actor = 'T-1'"), 2);
}

TEST_F(FactsTest, TheListStopsAtTwentyAndTheCountDoesNot) {
  Task(4, "waiting_for_human");
  // Planted from 30 down to 6, so rows in insertion order would fail the check. Of these 25 tasks
  // the list keeps the lowest twenty numbers, T-6 to T-25.
  for (int n = 30; n > 5; --n) Task(n, "blocked", {"T-4"});
  lease.reset();
  OpenQuestion rec;
  ASSERT_TRUE(questionFacts(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), "fenlow", rec, Open("T-4")));
  ASSERT_TRUE(rec.Unblocks);
  EXPECT_EQ(rec.Unblocks->Count, 25);
  ASSERT_EQ(rec.Unblocks->Tasks.size(), 20u);
  EXPECT_EQ(rec.Unblocks->Tasks.front().ID, "T-6");
  EXPECT_EQ(rec.Unblocks->Tasks.back().ID, "T-25");
}

TEST_F(FactsTest, ResumesOnlyForALiveAskerStillOnItsTask) {
  Task(4, "waiting_for_human");
  Task(5, "waiting_for_human");
  const std::string after = "'" + stamp(FactsK0() + kMinute) + "'";
  // The move to another agent is dated one minute after the question was asked, so the asker no
  // longer has T-5 to return to although its session is live.
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (" + after +
      ", 'rerouted', 'T-5', 's', '{\"from\":\"fenlow\",\"to\":\"brisk\"}')");
  lease.reset();
  struct Case {
    std::string name;
    HumanRequest q;
    std::string draftAsker;
    std::string board;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"a live asker", Open("T-4"), "", "fenlow", true},
      {"an asker that ended", Open("T-4", "ses_gone"), "", "fenlow", false},
      {"rerouted after asking", Open("T-5"), "", "fenlow", false},
      {"a draft's question", Open("T-4"), "mirel", "fenlow", false},
      {"no board agent", Open("T-4"), "", " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenQuestion rec;
    HumanRequest q = c.q;
    q.draftAsker = c.draftAsker;
    ASSERT_TRUE(questionFacts(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), c.board, rec, q));
    // Neither task has dependents, so Unblocks is set exactly when there is someone to resume, and
    // its count stays 0.
    EXPECT_EQ(rec.Unblocks.has_value(), c.resumes);
    if (c.resumes) {
      EXPECT_EQ(rec.Unblocks->Resumes, (QuestionResumes{"fenlow", "T-4"}));
      EXPECT_EQ(rec.Unblocks->Count, 0);
    }
  }
  // The flag is read when options are configured, so the store has to be reopened. Without the
  // session callback the result is empty and not an error.
  withLiveness = false;
  Reopen();
  auto r = wouldResume(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), "fenlow", Open("T-4"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
}

TEST(PreparedFacts, SayWhoPreparedTheQuestion) {
  const QuestionPrepared words{"Which colour", "", "", ""};
  struct Case {
    std::string name;
    std::optional<QuestionPrepared> prepared;
    std::string askAgent;
    std::string board;
    bool inMotion;
    std::string line;
  };
  // A blank asking agent falls back to the board's, and "fenlow" matches "Fenlow" regardless of
  // case. The unprepared line needs a plan in motion and the asker's own board; in other cases it
  // is empty.
  const std::vector<Case> cases = {
      {"prepared", words, "fenlow", "fenlow", false, "Prepared by Mirel from fenlow's question."},
      {"on the board it was rerouted to", words, "fenlow", "brisk", false,
       "Prepared by Mirel from fenlow's question."},
      {"no asking agent", words, " ", "brisk", false, "Prepared by Mirel from brisk's question."},
      {"asked without Mirel in motion", std::nullopt, "fenlow", "Fenlow", true, "Not prepared — asked without Mirel."},
      {"in motion on another's board", std::nullopt, "fenlow", "brisk", true, ""},
      {"not in motion", std::nullopt, "fenlow", "fenlow", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HumanRequest q;
    q.Prepared = c.prepared;
    q.AskAgent = c.askAgent;
    q.onPlanInMotion = c.inMotion;
    OpenQuestion rec;
    // Starting from old text shows that the line is cleared, not just left alone, when there is
    // nothing to say.
    rec.PreparedLine = "stale";
    preparedFacts(c.board, rec, q);
    EXPECT_EQ(rec.PreparedLine, c.line);
    EXPECT_EQ(rec.Prepared, c.prepared);
  }
}

}  // namespace
}  // namespace kesh::work
