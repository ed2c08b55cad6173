/*
 * Checks the read that gathers, for a list of task ids, their sessions, last failure, completion
 * and latest question, plus the tasks held by those sessions. Some tests go through the store's
 * claim, fail and complete calls, to show that the rows these write can be read back. Others
 * insert rows directly to reach states that are awkward to produce that way, such as attempts out
 * of order or damaged data. SQL traces count queries, so a change in how the read is split up
 * shows here too.
 */
#include "work/plans/plan_task_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

// Times are whole hours after the plan start, so FactsAt(2) is two hours in.
Time FactsAt(int hour) { return testdata::PlanStart() + hour * kHour; }

class PlanTaskFactsTest : public testdata::PlanFixture {
 public:
  // Claims through the store, so the attempt row is the one a real claim writes. A failed
  // assertion leaves just this helper and the test goes on.
  void ClaimAs(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = testdata::kPlanRepo;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // Writes the row directly. An empty ended or outcome becomes NULL, which stands for an attempt
  // still running, and ended is not checked, so a test can store a time that cannot be read.
  void Attempt(const std::string& task, int n, const std::string& session, const std::string& outcome,
               const std::string& note, const std::string& ended) {
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, note) VALUES (?, ?, ?, "
        "'builder', ?, NULLIF(?, ''), NULLIF(?, ''), ?)",
        task, n, session, stamp(FactsAt(0)), ended, outcome, note);
    ASSERT_TRUE(r) << r.error().text();
  }
  // An answered request gets the answer "yes" one minute after it was asked.
  void Ask(const std::string& task, const std::string& words, Time at, bool answered) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at) VALUES "
        "(?, ?, 'ses_a', ?, ?, ?)",
        task, words, stamp(at), answered ? std::optional<std::string>("yes") : std::nullopt,
        answered ? std::optional<std::string>(stamp(at + kMinute)) : std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
  }
  ::kesh::work::PlanTaskFacts Facts(const std::vector<std::string>& ids) {
    lease.reset();
    auto f = store->Capabilities().plan_task_facter->PlanTaskFacts(Context::Background(), ids);
    EXPECT_TRUE(f) << f.error().text();
    // A failed read is reported and gives an empty result, because a function that returns a value
    // cannot use the ASSERT macros.
    return f ? std::move(*f) : ::kesh::work::PlanTaskFacts{};
  }
};

TEST_F(PlanTaskFactsTest, IdsAreTrimmedOnceAndTheVerbsFactsRead) {
  const std::string t = FileFor("one", testdata::kPlanRepo);
  ClaimAs(t, "ses_a");
  now = FactsAt(2);
  lease.reset();
  auto failed = store->Fail(Context::Background(), FailReq{t, "ses_a", "the build broke"});
  ASSERT_TRUE(failed) << failed.error().text();

  int queries = 0;
  db().SetTrace([&](std::string_view sql) {
    if (sql.find("IN (") != std::string_view::npos || sql.find("FROM attempts a JOIN") != std::string_view::npos)
      ++queries;
  });
  // Four ids go in and one task comes out: the first two are equal once trimmed, the blank is
  // dropped and T-99 does not exist.
  auto f = Facts({" " + t, t, "", "T-99"});
  ASSERT_EQ(f.Tasks.size(), 1u);
  const TaskDocFacts& d = f.Tasks.at(t);
  EXPECT_EQ(d.ID, t);
  EXPECT_EQ(d.Sessions, (std::vector<std::string>{"ses_a"}));
  EXPECT_EQ(d.FailReason, "the build broke");
  EXPECT_EQ(d.FailedAt, FactsAt(2));
  EXPECT_FALSE(d.Completion);
  EXPECT_FALSE(d.Question);
  ASSERT_EQ(f.Held.size(), 1u);
  ASSERT_EQ(f.Held.at("ses_a").size(), 1u);
  EXPECT_EQ(f.Held.at("ses_a")[0].TaskID, t);
  // The session's list still names a task whose attempt has failed, together with the task's
  // present state.
  EXPECT_EQ(f.Held.at("ses_a")[0].TaskState, "failed");
  EXPECT_EQ(queries, 5);  // four of the batch, one of the held read

  // An id that is no task: the first query finds nothing and nothing else runs.
  queries = 0;
  auto none = Facts({"T-99", " "});
  EXPECT_TRUE(none.Tasks.empty());
  EXPECT_TRUE(none.Held.empty());
  EXPECT_EQ(queries, 1);
  queries = 0;
  // With nothing left after trimming, the database is not asked at all.
  EXPECT_TRUE(Facts({"", "  "}).Tasks.empty());
  EXPECT_EQ(queries, 0);
  db().SetTrace(nullptr);
}

// T-1 has attempts 1 (ses_b, failed), 2 (ses_a, failed) and 3 (ses_b, completed). The failure
// comes from number 2, the highest that failed, and ses_b is listed first and once because it made
// attempt 1.
TEST_F(PlanTaskFactsTest, TheLastFailedAttemptWinsByNumberAndSessionsKeepAttemptOrder) {
  Task("T-1", "failed");
  Task("T-2", "failed");
  // Inserted out of order: the number decides, not the row order.
  Attempt("T-1", 3, "ses_b", "completed", "not a failure", stamp(FactsAt(5)));
  Attempt("T-1", 2, "ses_a", "failed", "second try broke", stamp(FactsAt(4)));
  Attempt("T-1", 1, "ses_b", "failed", "first try broke", stamp(FactsAt(3)));
  Attempt("T-2", 1, "ses_c", "failed", std::string(40000, 'x') + "\u00e9", "");
  auto f = Facts({"T-1", "T-2"});
  ASSERT_EQ(f.Tasks.size(), 2u);
  EXPECT_EQ(f.Tasks["T-1"].Sessions, (std::vector<std::string>{"ses_b", "ses_a"}));
  EXPECT_EQ(f.Tasks["T-1"].FailReason, "second try broke");
  EXPECT_EQ(f.Tasks["T-1"].FailedAt, FactsAt(4));
  // No end: the zero time; the note cut in the database to 32768 characters.
  EXPECT_EQ(f.Tasks["T-2"].FailedAt, Time{});
  EXPECT_EQ(f.Tasks["T-2"].FailReason, std::string(32768, 'x'));
  EXPECT_EQ(f.Held.size(), 3u);
  // Held has an entry for each attempt and not for each task: ses_b made attempts 1 and 3 of the
  // same task.
  EXPECT_EQ(f.Held["ses_b"].size(), 2u);
}

// One bad time gives an error for the whole read, not a result with that task left out. The store
// is called directly because Facts expects success.
TEST_F(PlanTaskFactsTest, UnreadableStoredTimeFailsTheWholeRead) {
  Task("T-1", "failed");
  Attempt("T-1", 1, "ses_a", "failed", "broke", "not a time");
  lease.reset();
  auto f = store->Capabilities().plan_task_facter->PlanTaskFacts(Context::Background(), {"T-1"});
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text().find("work: reading the plan's tasks: "), std::string::npos) << f.error().text();
}

TEST_F(PlanTaskFactsTest, CompletionsGiveOutputsAndNoteOnlyFromReadableData) {
  // The raw string ends with an opening quote, so the filler becomes one JSON string of 70000
  // characters that the last piece closes.
  const std::string big = std::string(R"({"attempt":1,"outputs":[")") + std::string(70000, 'a') + "\"]}";
  const std::string wide = std::string(5000, 'w');
  struct Case {
    std::string task, data;
    std::vector<std::string> outputs;
    std::string note;
  } cases[] = {
      {"T-1", big, {}, ""},
      {"T-2", "not json", {}, ""},
      {"T-3", R"({"outputs":["PR #4"]})", {"PR #4"}, ""},
      {"T-4", R"({"attempt":1,"outputs":["a",")" + wide + R"(","b"]})", {"a", "b"}, "all done"},
      {"T-5", R"({"attempt":1,"outputs":"one"})", {}, ""},
      {"T-6", R"({"attempt":7})", {}, ""},
      {"T-7", "[1,2]", {}, ""},
  };
  for (const Case& c : cases) {
    Task(c.task, "completed");
    Attempt(c.task, 1, "ses_a", "completed", "all done", stamp(FactsAt(1)));
    // An earlier completion with other outputs, and a failure between the two, show that the
    // latest completed event is the one read.
    Event(c.task, "completed", R"({"attempt":1,"outputs":["older"]})", FactsAt(1));
    Event(c.task, "failed", "{}", FactsAt(2));
    Event(c.task, "completed", c.data, FactsAt(3));
  }
  auto f = Facts({"T-1", "T-2", "T-3", "T-4", "T-5", "T-6", "T-7"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const TaskDocFacts& d = f.Tasks[c.task];
    ASSERT_TRUE(d.Completion);
    EXPECT_EQ(d.Completion->At, FactsAt(3));
    EXPECT_EQ(d.Completion->Outputs, c.outputs);
    EXPECT_EQ(d.Completion->Note, c.note);
  }
}

TEST_F(PlanTaskFactsTest, TheCompleteVerbsOutputsAndNoteRead) {
  const std::string t = FileFor("done", testdata::kPlanRepo);
  ClaimAs(t, "ses_a");
  now = FactsAt(1);
  lease.reset();
  auto done =
      store->Complete(Context::Background(), CompleteReq{t, "ses_a", {"docs/plan.md", "PR #12"}, "shipped", {}});
  ASSERT_TRUE(done) << done.error().text();
  auto f = Facts({t});
  ASSERT_TRUE(f.Tasks[t].Completion);
  EXPECT_EQ(f.Tasks[t].Completion->At, FactsAt(1));
  // Outputs come back in the order they were given.
  EXPECT_EQ(f.Tasks[t].Completion->Outputs, (std::vector<std::string>{"docs/plan.md", "PR #12"}));
  EXPECT_EQ(f.Tasks[t].Completion->Note, "shipped");
  EXPECT_TRUE(f.Tasks[t].FailReason.empty());
}

// Being answered does not hide a question: T-1 reports the one from hour 3, with the time it was
// asked and not the time of the answer.
TEST_F(PlanTaskFactsTest, OnlyTheLatestQuestionIsReportedEvenAnswered) {
  Task("T-1", "active");
  Task("T-2", "active");
  Ask("T-1", "Which colour?", FactsAt(1), false);
  Ask("T-2", "Ship it?", FactsAt(2), false);
  Ask("T-1", "Which size?", FactsAt(3), true);
  auto f = Facts({"T-1", "T-2"});
  ASSERT_TRUE(f.Tasks["T-1"].Question);
  EXPECT_EQ(*f.Tasks["T-1"].Question, (TaskDocQuestion{"Which size?", FactsAt(3)}));
  ASSERT_TRUE(f.Tasks["T-2"].Question);
  EXPECT_EQ(f.Tasks["T-2"].Question->Text, "Ship it?");
}

TEST_F(PlanTaskFactsTest, FourHundredAndOneIdsReadInTwoBatchesOfOneState) {
  std::vector<std::string> ids;
  // One transaction around the inserts avoids a commit for each of the 401 tasks.
  Run("BEGIN");
  for (int i = 1; i <= 401; ++i) {
    ids.push_back("T-" + std::to_string(i));
    Task(ids.back(), "active");
  }
  Attempt("T-1", 1, "ses_first", "", "", "");
  Attempt("T-401", 1, "ses_last", "", "", "");
  Run("COMMIT");

  // A second connection is needed so that its insert commits outside the transaction of the read.
  auto other = store::Db::Open(dir.Sub("work.db"), store::StoreOptions());
  ASSERT_TRUE(other) << other.error().text();
  int queries = 0, held = 0;
  bool wrote = false;
  db().SetTrace([&](std::string_view sql) {
    // Checked first and returned from, so the held read is never counted among the batch queries
    // as well.
    if (sql.find("FROM attempts a JOIN") != std::string_view::npos) {
      ++held;
      return;
    }
    if (sql.find("IN (") == std::string_view::npos) return;
    // Just before the second batch starts: a question on a task of it,
    // committed on another connection.
    if (++queries == 5) {
      auto r = (*other)->Run(
          "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES ('T-401', 'late?', "
          "'ses_last', ?)",
          stamp(FactsAt(1)));
      wrote = static_cast<bool>(r);
    }
  });
  auto f = Facts(ids);
  db().SetTrace(nullptr);
  // Without this check, a failed insert would also leave T-401 without a question and the test
  // would prove nothing.
  EXPECT_TRUE(wrote);
  // Two batches of four queries each. The held read is not split and runs once after them.
  EXPECT_EQ(queries, 8);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(f.Tasks.size(), 401u);
  // The late question is in the table, as the last check shows, but the read keeps the state it
  // began with, so both batches describe the same moment.
  EXPECT_FALSE(f.Tasks["T-401"].Question);
  EXPECT_EQ(f.Tasks["T-401"].Sessions, (std::vector<std::string>{"ses_last"}));
  EXPECT_EQ(f.Held.size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE task_id = 'T-401'"), 1);
}

}  // namespace
}  // namespace kesh::work
