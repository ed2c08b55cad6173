/*
 * Checks what reading one task whole through Get returns: blockers, waiters, touched paths,
 * questions, attempts and events, and what happens for an unknown task or a bad row. Helpers file,
 * claim, ask and answer through the store's own calls, while Run plants rows directly where a test
 * needs an odd one or an exact time. The helpers reset the fixture's lease before calling the
 * store. Tests move now forward between steps to fix the order of questions, answers and turns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "store/db.h"
#include "store/pool.h"
#include "work/core/detail.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// File and ClaimAs share it, so a claim names the repository the task was filed under.
const std::string kGetRepo = "remote:github.com/acme/app";

class GetTest : public testdata::StoreFixture {
 public:
  GetTest() : StoreFixture(FromCivil(2026, 5, 2, 10, 0)) {}
  void Configure(Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    // The line is a view, so its text is copied into logged.
    o.Logf = [this](std::string_view line) { logged.emplace_back(line); };
  }
  // Raising filed first gives a call its own title and idempotency key, key-1, key-2 and so on.
  // Tests count on ids following filing order: the first is T-1. EXPECT stands here because ASSERT
  // needs a void function; a failed filing returns an empty id.
  std::string File(std::vector<std::string> blockedBy = {}) {
    lease.reset();
    Draft d;
    d.Title = "Tidy the build " + std::to_string(++filed);
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = kGetRepo;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.BlockedBy = std::move(blockedBy);
    d.IdempotencyKey = "key-" + std::to_string(filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // The session matters later: the question test writes its events with the same name as actor.
  void ClaimAs(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kGetRepo;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  void Ask(const std::string& task, const std::string& session) {
    lease.reset();
    AskReq r;
    r.Task = task;
    r.Session = session;
    r.Question = "Which colour should it be?";
    auto q = store->AskHuman(Context::Background(), r);
    ASSERT_TRUE(q) << q.error().text();
  }
  // Names the task and not the question, so the tests keep to one question per task.
  void AnswerIt(const std::string& task) {
    lease.reset();
    AnswerReq r;
    r.Task = task;
    r.Answer = "blue";
    r.Via = "cli";
    auto a = store->Answer(Context::Background(), r);
    ASSERT_TRUE(a) << a.error().text();
  }
  // Records n different paths, src/file0.cpp onwards, all at the same time.
  void Touch(const std::string& task, int n) {
    lease.reset();
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) paths.push_back("src/file" + std::to_string(i) + ".cpp");
    auto e = store->RecordTouched(Context::Background(), task, paths, {}, "session", now);
    ASSERT_TRUE(e) << e.error().text();
  }
  // For reads that should succeed; tests that expect an error call Get themselves.
  TaskDetail Read(const std::string& id) {
    lease.reset();
    TaskDetail d;
    auto e = store->Get(Context::Background(), id, d);
    EXPECT_TRUE(e) << e.error().text();
    return d;
  }
  // Taken before and after a read, an equal number shows that no journal row was added. -1 stands
  // for a failed read, which has already failed the test.
  int64_t NewestJournal() {
    lease.reset();
    auto seq = store->core().LastJournalSeq(Context::Background());
    EXPECT_TRUE(seq) << seq.error().text();
    return seq ? *seq : -1;
  }

  int filed = 0;
  std::vector<std::string> logged;
};

// NewestJournal has just reset the lease, so Get can be called directly.
TEST_F(GetTest, AnUnknownTaskIsNotFoundAndWritesNothing) {
  File();
  const int64_t before = NewestJournal();
  TaskDetail d;
  auto e = store->Get(Context::Background(), "T-99", d);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "no such task: T-99");
  EXPECT_TRUE(Is(e.error(), kErrNotFound));
  EXPECT_EQ(NewestJournal(), before);
}

TEST_F(GetTest, AKnownTaskReadsWithoutAJournalRow) {
  const std::string t = File();
  const int64_t before = NewestJournal();
  TaskDetail d = Read(t);
  EXPECT_EQ(d.Task.ID, t);
  EXPECT_FALSE(d.Events.empty());
  EXPECT_EQ(NewestJournal(), before);
}

// The twelve tasks make T-3 and T-12 real, and the waiting one is T-13. Its blockers are given as
// T-12, T-3 and must come back by number; as text, T-12 would sort first.
TEST_F(GetTest, BlockersSortTasksByNumberThenStepsAndSkipTasksThatAreGone) {
  for (int i = 1; i <= 12; ++i) File();
  const std::string t = File({"T-12", "T-3"});
  // The two planted rows point at nothing that was made, yet differ: the step stays in the list as
  // "unknown step", the task T-400 is skipped.
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + t + "', 'P-2/build', 'step')");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + t + "', 'T-400', 'task')");
  TaskDetail d = Read(t);
  ASSERT_EQ(d.Blockers.size(), 3u);
  EXPECT_EQ(d.Blockers[0].Task, "T-3");
  EXPECT_EQ(d.Blockers[0].Kind, "task");
  EXPECT_EQ(d.Blockers[0].State, "ready");
  EXPECT_EQ(d.Blockers[1].Task, "T-12");
  EXPECT_EQ(d.Blockers[2].Task, "P-2/build");
  EXPECT_EQ(d.Blockers[2].State, "unknown step");
  EXPECT_EQ(d.Blockers[2].Kind, "step");

  // The same link read from the other end: T-3 lists the task that waits for it.
  TaskDetail three = Read("T-3");
  EXPECT_EQ(three.Blocking, std::vector<std::string>{t});
}

// The blocker is T-1 and the waiters T-2 to T-12. Sorted as text, the list would start with T-10
// and end with T-9.
TEST_F(GetTest, BlockingListsWaitersByNumber) {
  const std::string b = File();
  std::vector<std::string> waiters;
  for (int i = 0; i < 11; ++i) waiters.push_back(File({b}));
  TaskDetail d = Read(b);
  ASSERT_EQ(d.Blocking.size(), 11u);
  EXPECT_EQ(d.Blocking.front(), "T-2");
  EXPECT_EQ(d.Blocking.back(), "T-12");
}

// 30 paths list 24 and count 6; exactly 24 list in full with nothing left over. Paths repeats the
// paths of Touched, in the same order.
TEST_F(GetTest, TouchedPathsAreCappedAtTwentyFour) {
  struct Case {
    int touched;
    size_t listed;
    int64_t more;
  } cases[] = {{30, 24, 6}, {24, 24, 0}, {3, 3, 0}};
  for (const Case& c : cases) {
    // A new task for each case, so the paths of one do not add to the next.
    const std::string t = File();
    Touch(t, c.touched);
    TaskDetail d = Read(t);
    EXPECT_EQ(d.Touched.size(), c.listed) << c.touched;
    EXPECT_EQ(d.Paths.size(), c.listed) << c.touched;
    EXPECT_EQ(d.PathsMore, c.more) << c.touched;
    for (size_t i = 0; i < d.Touched.size(); ++i) EXPECT_EQ(d.Paths[i], d.Touched[i].Path);
    const std::string j = json::Encode(d).value();
    // The key is written just when something was left out; a count of 0 leaves it off.
    EXPECT_EQ(j.find("paths_more") != std::string::npos, c.more > 0) << c.touched;
  }
}

// The mark needs an answer and, after it, an event by the agent's session. acted has both, waiting
// has an answer but no later event, and unanswered has a later event but no answer.
TEST_F(GetTest, AnAnsweredQuestionTheAgentActedOnSinceIsMarked) {
  const std::string acted = File(), waiting = File();
  ClaimAs(acted, "ses_a");
  ClaimAs(waiting, "ses_b");
  Ask(acted, "ses_a");
  Ask(waiting, "ses_b");
  // Asked at minute 0, answered at 1, noted at 2: the steps keep the note clearly later than the
  // answer.
  now += 1 * kMinute;
  AnswerIt(acted);
  AnswerIt(waiting);
  now += 1 * kMinute;
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(now) + "', 'note', '" + acted +
      "', 'ses_a', '{}')");
  const std::string unanswered = File();
  ClaimAs(unanswered, "ses_c");
  Ask(unanswered, "ses_c");
  now += 1 * kMinute;
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(now) + "', 'note', '" + unanswered +
      "', 'ses_c', '{}')");

  TaskDetail a = Read(acted);
  ASSERT_EQ(a.Questions.size(), 1u);
  EXPECT_TRUE(a.Questions[0].AgentTurnSince);
  EXPECT_NE(json::Encode(a).value().find("\"agent_has_taken_a_turn_since\":true"), std::string::npos);
  TaskDetail w = Read(waiting);
  ASSERT_EQ(w.Questions.size(), 1u);
  EXPECT_FALSE(w.Questions[0].AgentTurnSince);
  TaskDetail u = Read(unanswered);
  ASSERT_EQ(u.Questions.size(), 1u);
  EXPECT_FALSE(u.Questions[0].AgentTurnSince);
  // The one claim shows as one attempt, under the session that made it.
  ASSERT_EQ(a.Attempts.size(), 1u);
  EXPECT_EQ(a.Attempts[0].Session, "ses_a");
}

// The event planted last has the highest id and so comes last, as events are read in rising id
// order. Its empty data stays empty and the JSON leaves the key out.
TEST_F(GetTest, AnEventWithEmptyDataHasNone) {
  const std::string t = File();
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(now) + "', 'note', '" + t +
      "', 'ses_a', '')");
  TaskDetail d = Read(t);
  ASSERT_FALSE(d.Events.empty());
  const Event& last = d.Events.back();
  EXPECT_EQ(last.Kind, "note");
  EXPECT_TRUE(last.Data.empty());
  for (size_t i = 1; i < d.Events.size(); ++i) EXPECT_LT(d.Events[i - 1].ID, d.Events[i].ID);
  auto j = json::Encode(last);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->find("\"data\""), std::string::npos);
}

// Get fills the caller's value as it goes: the task is read before the events, so d.Task is set
// although the call fails on the time "yesterday". Read is not used, since it expects success.
TEST_F(GetTest, ATimeThatDoesNotReadFailsWithWhatWasReadBefore) {
  const std::string t = File();
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('yesterday', 'note', '" + t + "', 'a', '{}')");
  lease.reset();
  TaskDetail d;
  auto e = store->Get(Context::Background(), t, d);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("work: reading an event's timestamp: ")) << e.error().text();
  EXPECT_EQ(d.Task.ID, t);
}

}  // namespace
}  // namespace kesh::work
