#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/tasks/folds.h"
#include "work/internal.h"
#include "work/plans/plan_reads.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time FoldT0() { return FromCivil(2026, 6, 1, 9, 0); }
constexpr const char* kFoldRepo = "github.com/octo/app";

class FoldTest : public testdata::StoreFixture {
 public:
  FoldTest() : StoreFixture(FoldT0() + kHour) {}
  void Configure(Options& o) override {
    o.SessionEnded = [](std::string_view s) -> std::optional<SessionEnd> {
      if (s == "S-gone") return SessionEnd{FoldT0(), "its process exited"};
      return std::nullopt;
    };
  }
  void Task(const std::string& id, const std::string& state = "ready", const std::string& agent = "fenlow",
            const std::string& repo = kFoldRepo) {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, summary, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository) VALUES (?, ?, ?, ?, 'me', ?, 's0', ?, ?, NULLIF(?, ''))",
        id, "title of " + id, "summary of " + id, agent, state, stamp(FoldT0()), stamp(FoldT0()), repo);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Wait(const std::string& task, const std::string& on, const std::string& kind = "task") {
    Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + task + "', '" + on + "', '" +
        kind + "')");
  }
  void Ask(const std::string& task, const std::string& question) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, recommended, "
        "satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) VALUES (?, ?, 's1', ?, "
        "'words', '', '', '', '', '', '')",
        task, question, stamp(FoldT0()));
    ASSERT_TRUE(r) << r.error().text();
  }
  void Plan(const std::string& id, const std::string& state = "in_motion") {
    Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('" + id + "', 'plan', '" +
        state + "', '" + kFoldRepo + "', '" + stamp(FoldT0()) + "', '" + stamp(FoldT0()) + "')");
  }
  void Step(const std::string& plan, const std::string& key, int pos, const std::string& task) {
    Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, created_at, updated_at) VALUES ('" +
        plan + "', '" + key + "', 'task', 'step " + key + "', " + std::to_string(pos) + ", " +
        (task.empty() ? std::string("NULL") : "'" + task + "'") + ", '" + stamp(FoldT0()) + "', '" + stamp(FoldT0()) + "')");
  }
  std::string One(const std::string& sql) {
    auto rows = testdata::Column(db(), sql);
    return rows.empty() ? std::string("<none>") : testdata::Joined(rows);
  }
  std::string StateOf(const std::string& id) {
    auto rows = testdata::Column(db(), "SELECT state || '|' || COALESCE(folded_into, '') FROM tasks WHERE id = '" +
                                           id + "'");
    return rows.empty() ? std::string() : rows[0];
  }
  std::string Data(const std::string& kind, const std::string& task) {
    auto rows = testdata::Column(
        db(), "SELECT data FROM events WHERE kind = '" + kind + "' AND task_id = '" + task + "' ORDER BY id");
    return testdata::Joined(rows);
  }
  Result<Folded> Fold(FoldReq r) {
    lease.reset();
    return store->Fold(Context::Background(), std::move(r));
  }
  static FoldReq Cli(const std::string& into, std::vector<std::string> tasks) {
    FoldReq r;
    r.Into = into;
    r.Tasks = std::move(tasks);
    r.Via = "cli";
    return r;
  }
  static FoldReq ByAgent(const std::string& into, std::vector<std::string> tasks, const std::string& agent = "fenlow") {
    FoldReq r;
    r.Into = into;
    r.Tasks = std::move(tasks);
    r.Agent = agent;
    r.Session = "S1";
    r.Repository = kFoldRepo;
    return r;
  }
  // Every row but the journal's own pruning, for "nothing was written".
  std::string Rows() { return testdata::RowsDump(db()); }
  void ExpectRefused(FoldReq r, const std::string& sentence, const std::string& task) {
    const std::string before = Rows();
    auto got = Fold(std::move(r));
    ASSERT_FALSE(got) << got->Sentence;
    EXPECT_EQ(got.error().text(), sentence);
    const Refusal* ref = AsRefusal(got.error());
    ASSERT_NE(ref, nullptr) << got.error().text();
    EXPECT_EQ(ref->task, task) << sentence;
    EXPECT_EQ(Rows(), before) << sentence;
  }
};

TEST_F(FoldTest, TheRequestChecksRefuseInOrderAndWriteNothing) {
  Task("T-1");
  Task("T-2");
  Task("T-3");
  auto with = [](FoldReq r, auto edit) {
    edit(r);
    return r;
  };
  struct Case {
    FoldReq req;
    std::string sentence, task;
  } cases[] = {
      {Cli("  ", {"T-2"}), "a fold needs `into` — the open task the others are folded into. Nothing was folded.", ""},
      {with(Cli("T-1", {"T-2"}), [](FoldReq& r) { r.Instruction = "fold it"; r.Reason = "same work"; }),
       "send your owner's words in `instruction`, or your own reason in `reason` — not both. Nothing was folded.",
       "T-1"},
      {Cli("T-1", {}), "a fold names no task to fold into T-1 — name each task in `tasks`. Nothing was folded.", "T-1"},
      {with(Cli("T-1", {"T-2", " ", "T-2"}), [](FoldReq& r) { r.Via = "fax"; }),
       "a fold names a blank task. Nothing was folded.", "T-1"},
      {Cli("T-1", {"T-2", " T-1 "}),
       "T-1 cannot be folded into itself — name the task it belongs with. Nothing was folded.", "T-1"},
      {Cli("T-1", {" T-3", "T-3"}), "T-3 is named twice — name each task once. Nothing was folded.", "T-3"},
      {ByAgent("T-1", {"T-2"}, "  "),
       "a fold needs an agent to act for, and this session is not bound to one — start it with `kesh run <agent>` or "
       "--agent. Nothing was folded.",
       "T-1"},
      {with(ByAgent("T-1", {"T-2"}), [](FoldReq& r) { r.Session = " "; }),
       "a fold needs the folding session's id. Nothing was folded.", "T-1"},
      {with(ByAgent("T-1", {"T-2"}), [](FoldReq& r) { r.Session = "S-gone"; }),
       "S-gone ended at 2026-06-01T09:00:00Z (its process exited) and cannot fold into T-1 — run `kesh identify` to "
       "see which session you are now.",
       "T-1"},
      {with(Cli("T-1", {"T-2"}), [](FoldReq& r) { r.Via = " App "; }),
       "\"App\" is not a way a fold arrives — it comes from an agent, the app or the terminal. Nothing was folded.",
       "T-1"},
      // A blank door is the agent's, which needs an agent.
      {with(Cli("T-1", {"T-2"}), [](FoldReq& r) { r.Via = ""; }),
       "a fold needs an agent to act for, and this session is not bound to one — start it with `kesh run <agent>` or "
       "--agent. Nothing was folded.",
       "T-1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    ExpectRefused(c.req, c.sentence, c.task);
  }
}

TEST_F(FoldTest, WaitersMoveToTheSurvivorAndItsOwnWaitIsDropped) {
  Task("T-1", "blocked");
  Task("T-2");
  Task("T-3");
  Task("T-5", "blocked");
  Wait("T-1", "T-3");
  Wait("T-5", "T-2");
  const int64_t folds = Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.fold'");

  auto got = Fold(Cli("T-1", {"T-2", "T-3"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(StateOf("T-2"), "folded|T-1");
  EXPECT_EQ(StateOf("T-3"), "folded|T-1");
  EXPECT_EQ(StateOf("T-1"), "ready|");
  EXPECT_EQ(StateOf("T-5"), "blocked|");
  EXPECT_EQ(One("SELECT task_id, blocked_by FROM task_blocks ORDER BY task_id"), "T-5|T-1\n");
  EXPECT_EQ(got->Moved, (std::vector<BlockMove>{{"T-5", "T-2", "T-1", ""}, {"T-1", "T-3", "", "survivor"}}));
  EXPECT_EQ(got->Into.State, "ready");
  ASSERT_EQ(got->Folded.size(), 2u);
  EXPECT_EQ(got->Folded[0].State, "folded");

  const std::string a2 = One("SELECT id FROM task_addenda WHERE task_id = 'T-1' AND from_task = 'T-2'");
  const std::string a3 = One("SELECT id FROM task_addenda WHERE task_id = 'T-1' AND from_task = 'T-3'");
  EXPECT_EQ(Data("folded", "T-2"), R"({"addendum":)" + a2.substr(0, a2.size() - 1) +
                                       R"(,"instruction":"folded in the terminal","into":"T-1","moved":[{"task":"T-5","from":"T-2","to":"T-1"}],"via":"cli"})"
                                       "\n");
  EXPECT_EQ(Data("folded", "T-3"), R"({"addendum":)" + a3.substr(0, a3.size() - 1) +
                                       R"(,"instruction":"folded in the terminal","into":"T-1","moved":[{"task":"T-1","from":"T-3","reason":"survivor"}],"via":"cli"})"
                                       "\n");
  EXPECT_EQ(Data("absorbed", "T-1"),
            R"({"from":["T-2","T-3"],"instruction":"folded in the terminal","into_state":"blocked","via":"cli"})"
            "\n");
  EXPECT_EQ(Data("unblocked", "T-1"),
            R"({"blocker":"T-2, T-3","outcome":"folded","sentence":"T-2, T-3, which this waited on, was folded into it."})"
            "\n");
  EXPECT_EQ(One("SELECT DISTINCT actor FROM events WHERE kind IN ('folded', 'absorbed', 'unblocked')"), "cli\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.fold'"), folds + 1);
  EXPECT_EQ(got->Sentence,
            "folded T-2, T-3 into T-1. T-5 waited on T-2 and now waits on T-1. T-1 no longer waits on T-3: that work "
            "is now part of it. Their words, refs and files are on T-1 now; their answers and checkpoints stay on "
            "them, and whoever takes T-1 is handed them.");
  auto text = json::Encode(*got);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("moved":[{"task":"T-5","from":"T-2","to":"T-1"})"), std::string::npos) << *text;
  EXPECT_EQ(text->find("answered"), std::string::npos) << *text;
}

TEST_F(FoldTest, AWaitThatWouldCloseACircleIsDroppedAndReleasesTheWaiter) {
  Task("T-1", "blocked");
  Task("T-2");
  Task("T-6", "blocked");
  Task("T-8", "blocked");
  Wait("T-1", "T-8");
  Wait("T-8", "T-6");
  Wait("T-6", "T-2");

  auto got = Fold(Cli("T-1", {"T-2"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Moved, (std::vector<BlockMove>{{"T-6", "T-2", "", "circle"}}));
  EXPECT_EQ(StateOf("T-6"), "ready|");
  EXPECT_EQ(StateOf("T-1"), "blocked|");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE task_id = 'T-6'"), 0);
  EXPECT_EQ(Data("unblocked", "T-6"),
            R"({"blocker":"T-2","outcome":"folded","sentence":"what this waited on was folded into T-1, so it has nothing left to wait for."})"
            "\n");
  EXPECT_NE(got->Sentence.find(
                " T-6 waited on T-2; waiting on T-1 instead would make a circle, so that wait was dropped."),
            std::string::npos)
      << got->Sentence;
}

TEST_F(FoldTest, AWaiterTheSurvivorReachesThroughAPlanStepIsACircle) {
  // T-1 waits on step P-3/a, whose predecessor filed T-6: the block graph
  // alone does not show it.
  Plan("P-3");
  Step("P-3", "a", 1, "");
  Step("P-3", "b", 2, "T-6");
  Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES ('P-3', 'a', 'b')");
  Task("T-1", "blocked");
  Task("T-2");
  Task("T-6", "blocked");
  Task("T-7", "blocked");
  Wait("T-1", "P-3/a", "step");
  Wait("T-6", "T-2");
  Wait("T-7", "T-2");
  Wait("T-7", "T-6");

  auto got = Fold(Cli("T-1", {"T-2"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Moved, (std::vector<BlockMove>{{"T-6", "T-2", "", "circle"}, {"T-7", "T-2", "T-1", ""}}));
  EXPECT_EQ(One("SELECT task_id, blocked_by FROM task_blocks WHERE blocked_by_kind = 'task' ORDER BY task_id, "
                "blocked_by"),
            "T-7|T-1\nT-7|T-6\n");
}

TEST_F(FoldTest, ATaskWaitingOnTwoMembersGetsOneWaitAndAnEndedWaiterKeepsItsStaleOne) {
  Task("T-1");
  Task("T-2");
  Task("T-3");
  Task("T-4", "blocked");
  Task("T-5", "completed");
  Task("T-6", "blocked");
  Wait("T-4", "T-2");
  Wait("T-4", "T-3");
  Wait("T-5", "T-2");
  Wait("T-6", "T-1");
  Wait("T-6", "T-3");

  auto got = Fold(Cli("T-1", {"T-2", "T-3"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Moved, (std::vector<BlockMove>{{"T-4", "T-2", "T-1", ""},
                                                {"T-4", "T-3", "T-1", ""},
                                                {"T-6", "T-3", "T-1", ""}}));
  EXPECT_EQ(One("SELECT task_id, blocked_by FROM task_blocks ORDER BY task_id, blocked_by"),
            "T-4|T-1\nT-5|T-2\nT-6|T-1\n");
  EXPECT_EQ(StateOf("T-4"), "blocked|");
  EXPECT_EQ(StateOf("T-6"), "blocked|");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'unblocked'"), 0);
}

TEST_F(FoldTest, AFailedWriteRollsTheWholeFoldBack) {
  Task("T-1");
  Task("T-2");
  Task("T-3", "blocked");
  Wait("T-3", "T-2");
  Run("DROP TABLE task_addenda");
  const std::string before = Rows();
  auto got = Fold(Cli("T-1", {"T-2"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("work: adding T-2's words to T-1: ", 0), 0u) << got.error().text();
  EXPECT_EQ(AsRefusal(got.error()), nullptr);
  EXPECT_EQ(Rows(), before);
}

TEST_F(FoldTest, WhatAStepWaitsOnFollowsLiveUnendedStepsAndOpenTasks) {
  Plan("P-4");
  Step("P-4", "a", 1, "");
  Step("P-4", "b", 2, "T-2");      // its task is open: followed
  Step("P-4", "c", 3, "T-3");      // its task ended: the walk stops there
  Step("P-4", "gone", 4, "T-6");   // removed: never reached
  Run("UPDATE plan_steps SET removed_at = '" + stamp(FoldT0()) + "' WHERE key = 'gone'");
  Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES ('P-4', 'a', 'b'), ('P-4', 'a', 'c'), "
      "('P-4', 'a', 'gone')");
  Task("T-2", "blocked");
  Task("T-3", "completed");
  Task("T-5");
  Task("T-6");
  Task("T-7");
  Wait("T-2", "T-5");
  Wait("T-3", "T-7");

  deriveMemo memo;
  auto got = waitsOn(Context::Background(), db(), &memo, {"P-4/a"}, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Steps, (std::set<std::string>{"P-4/a", "P-4/b"}));
  EXPECT_EQ(got->Tasks, (std::set<std::string>{"T-2", "T-5"}));
  EXPECT_EQ(memo.derivations, 1);

  auto c = liveStepViewOf(db(), &memo, "P-4/c");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->has_value());
  EXPECT_TRUE((*c)->Ended);
  EXPECT_EQ((*c)->StepTaskID(), "T-3");
  for (const char* none : {"P-4/gone", "P-4/nope", "P-9/a", "not a step"}) {
    auto v = liveStepViewOf(db(), &memo, none);
    ASSERT_TRUE(v) << none;
    EXPECT_FALSE(v->has_value()) << none;
  }
}

TEST_F(FoldTest, AMembersBlockersAreListedAndItsStepWaitsCarried) {
  Plan("P-2");
  Step("P-2", "api", 1, "");
  Step("P-2", "web", 2, "T-1");  // its task is the survivor: already waiting on it
  Task("T-1");
  Task("T-2");
  Task("T-3");
  Task("T-9");
  Wait("T-2", "P-2/api", "step");
  Wait("T-2", "T-9");
  Wait("T-3", "T-9");
  Wait("T-3", "P-2/web", "step");
  Step("P-2", "ui", 3, "T-2");  // its task is a member: it waits on the survivor too
  Step("P-2", "db", 4, "");
  Wait("T-3", "P-2/ui", "step");
  Wait("T-3", "P-2/db", "step");
  Wait("T-1", "P-2/db", "step");  // already on the survivor: neither listed nor carried again
  Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES "
      "('T-1', 'issue', 'octo/app', '4', 'text', '" + stamp(FoldT0()) + "'), "
      "('T-2', 'issue', 'octo/app', '4', 'session', '" + stamp(FoldT0()) + "'), "
      "('T-3', 'pull_request', 'octo/app', '9', 'text', '" + stamp(FoldT0()) + "')");
  Run("INSERT INTO task_paths (task_id, path, source, seen_at) VALUES ('T-2', 'src/b.cpp', 'text', '" +
      stamp(FoldT0()) + "'), ('T-2', 'src/a.cpp', 'session', '" + stamp(FoldT0()) + "')");
  Run("INSERT INTO task_addenda (task_id, kind, title, by_session, at) VALUES ('T-2', 'words', 'more on T-2', 's1', '" +
      stamp(FoldT0()) + "'), ('T-2', 'finding', 'carried before', 's1', '" + stamp(FoldT0()) + "')");
  Run("UPDATE task_addenda SET from_task = 'T-40' WHERE title = 'carried before'");

  auto got = Fold(Cli("T-1", {"T-2", "T-3"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Listed, (std::vector<std::string>{"T-9", "P-2/ui", "P-2/web"}));
  EXPECT_EQ(StateOf("T-1"), "blocked|");
  EXPECT_EQ(One("SELECT blocked_by || '|' || blocked_by_kind FROM task_blocks WHERE task_id = 'T-1' ORDER BY 1"),
            "P-2/api|step\nP-2/db|step\n");
  const std::string absorbed = Data("absorbed", "T-1");
  EXPECT_NE(absorbed.find(R"("carried_step_blockers":["P-2/api"])"), std::string::npos) << absorbed;
  EXPECT_NE(absorbed.find(R"("into_state":"ready")"), std::string::npos) << absorbed;
  EXPECT_NE(absorbed.find(R"("listed_blockers":["T-9","P-2/ui","P-2/web"])"), std::string::npos) << absorbed;
  EXPECT_NE(Data("folded", "T-2").find(R"("listed_blockers":["T-9"])"), std::string::npos);
  EXPECT_NE(Data("folded", "T-3").find(R"("listed_blockers":["T-9","P-2/ui","P-2/web"])"), std::string::npos)
      << Data("folded", "T-3");
  EXPECT_NE(got->Sentence.find(" What the folded work was waiting on — T-9, P-2/ui, P-2/web — is listed on T-1, not imposed "
                               "on it."),
            std::string::npos)
      << got->Sentence;
  EXPECT_EQ(got->Sentence.find("T-9", got->Sentence.find("T-9") + 1), std::string::npos) << got->Sentence;

  EXPECT_EQ(One("SELECT kind, title, COALESCE(summary, 'NULL'), from_task, COALESCE(idempotency_key, 'NULL') FROM "
                "task_addenda WHERE task_id = 'T-1' ORDER BY id"),
            "fold|title of T-2|summary of T-2|T-2|NULL\n"
            "words|more on T-2|NULL|T-2|NULL\n"
            "finding|carried before|NULL|T-40|NULL\n"
            "fold|title of T-3|summary of T-3|T-3|NULL\n");
  EXPECT_EQ(One("SELECT kind, id, source FROM task_refs WHERE task_id = 'T-1' ORDER BY kind, id"),
            "issue|4|session\npull_request|9|text\n");
  EXPECT_EQ(One("SELECT path, source FROM task_paths WHERE task_id = 'T-1' ORDER BY path"),
            "src/a.cpp|session\nsrc/b.cpp|text\n");
}

TEST_F(FoldTest, MemberRefusalsNameTheMemberAndLeaveEarlierMembersUntouched) {
  Task("T-1");
  Task("T-2");
  Task("T-9");
  Task("T-20", "folded");
  Run("UPDATE tasks SET folded_into = 'T-9' WHERE id = 'T-20'");
  Task("T-21", "completed");
  Task("T-22", "active");
  Run("INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at) VALUES ('T-22', 1, 'S1', "
      "'fenlow', '" + stamp(FoldT0()) + "', '" + stamp(FoldT0() + 5 * kHour) + "')");
  Task("T-23");
  Run("UPDATE tasks SET reserved_for = 'S7' WHERE id = 'T-23'");
  Task("T-24", "waiting_for_human");
  Ask("T-24", "Which port?");
  Task("T-25", "ready", "fenlow", "github.com/octo/other");
  Run("UPDATE tasks SET reserved_for = 'S7' WHERE id = 'T-25'");
  Task("T-26", "ready", "fenlow", "");

  struct Case {
    const char* member;
    std::string sentence;
  } cases[] = {
      {"T-20", "T-20 was already folded into T-9. Nothing was folded."},
      {"T-21", "T-21 is completed — there is nothing left to fold. Nothing was folded."},
      {"T-22", "T-22 is being worked by S1 (fenlow) — a task a session holds is never folded. It can be folded once "
               "that session lets it go. Nothing was folded."},
      {"T-23", "T-23 is held for S7, the session that asked about it — a task a session holds is never folded. It "
               "can be folded once that session takes it or ends. Nothing was folded."},
      {"T-24", "T-24 has a question waiting on your owner — answer or withdraw the question on T-24 first, or it "
               "would vanish with the fold. Nothing was folded."},
      {"T-25", "T-25 is in github.com/octo/other and T-1 is in github.com/octo/app — tasks are folded only within "
               "one repository. Nothing was folded."},
      {"T-26", "T-26 is in no recorded repository and T-1 is in github.com/octo/app — tasks are folded only within "
               "one repository. Nothing was folded."},
      {"T-404", "there is no task T-404 to fold. Nothing was folded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    ExpectRefused(Cli("T-1", {"T-2", c.member}), c.sentence, c.member);
    EXPECT_EQ(StateOf("T-2"), "ready|");
  }
}

TEST_F(FoldTest, TheSurvivorMustBeAnOpenTask) {
  Task("T-2");
  Task("T-4");
  Task("T-3", "folded");
  Run("UPDATE tasks SET folded_into = 'T-4' WHERE id = 'T-3'");
  Task("T-5", "failed");
  Task("T-6", "draft");
  struct Case {
    const char* into;
    std::string sentence;
  } cases[] = {
      {"T-3", "T-3 was folded into T-4; fold into T-4. Nothing was folded."},
      {"T-5", "T-5 is failed — a task is folded only into an open task. Nothing was folded."},
      {"T-6", "T-6 is a draft, not an open task — a task is folded only into an open task. Nothing was folded."},
      {"T-99", "there is no task T-99 to fold into. Nothing was folded."},
  };
  for (const Case& c : cases) ExpectRefused(Cli(c.into, {"T-2"}), c.sentence, c.into);
}

TEST_F(FoldTest, AnAgentFoldsOnlyItsOwnTasksFromWhereItCouldClaimThem) {
  Task("T-1");
  Task("T-2");
  Task("T-4", "ready", "wrenfold");
  ExpectRefused(ByAgent("T-1", {"T-2", "T-4"}),
                "T-4 (wrenfold) is another agent's work — an agent folds only its own tasks into its own queue. "
                "Across agents a fold needs your owner's words, verbatim, in `instruction`; never fold on your own "
                "judgement. Nothing was folded.",
                "T-1");
  ExpectRefused(ByAgent("T-4", {"T-2"}),
                "T-4 (wrenfold) is another agent's work — an agent folds only its own tasks into its own queue. "
                "Across agents a fold needs your owner's words, verbatim, in `instruction`; never fold on your own "
                "judgement. Nothing was folded.",
                "T-4");

  FoldReq away = ByAgent("T-1", {"T-2"});
  away.Repository = "github.com/octo/other";
  ExpectRefused(away,
                "T-1 is fenlow's work in github.com/octo/app, and this session is standing in github.com/octo/other "
                "— a task is folded only from where it could be claimed. Nothing was folded.",
                "T-1");
  FoldReq homes = ByAgent("T-1", {"T-2"});
  homes.AgentHomes = {"github.com/octo/lib"};
  ExpectRefused(homes,
                "fenlow cannot fold here: this session is standing in github.com/octo/app, and fenlow is declared in "
                "github.com/octo/lib. Nothing was folded.",
                "T-1");

  FoldReq words = ByAgent("T-1", {"T-2", "T-4"}, " Fenlow ");
  words.Instruction = "  fold T-4 into T-1, it is the same bug ";
  auto got = Fold(words);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(StateOf("T-4"), "folded|T-1");
  const std::string data = Data("folded", "T-4");
  for (const char* want : {R"("by_agent":"fenlow")", R"("relayed_by":"S1")",
                           R"("instruction":"fold T-4 into T-1, it is the same bug")", R"("via":"agent")"})
    EXPECT_NE(data.find(want), std::string::npos) << want << "\n" << data;
  EXPECT_EQ(One("SELECT DISTINCT actor FROM events WHERE kind = 'folded'"), "S1\n");
  EXPECT_EQ(One("SELECT by_session, by_agent FROM task_addenda WHERE kind = 'fold' AND from_task = 'T-4'"),
            "S1|fenlow\n");
}

TEST_F(FoldTest, DraftsFoldOnTheOwnersWordsOrByMirelOntoItsPlan) {
  Task("T-1");
  Task("T-3", "draft");
  Ask("T-3", "File this?");
  Ask("T-3", "Or add it to T-1?");
  ExpectRefused(Cli("T-1", {"T-3"}),
                "T-3 is a draft — it is folded into an open task only on your owner's words, in `instruction`. "
                "Nothing was folded.",
                "T-3");

  FoldReq app = Cli("T-1", {"T-3"});
  app.Via = "app";
  app.Instruction = "folded in the Kesh app";
  auto got = Fold(app);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Answered.size(), 2u);
  EXPECT_EQ(got->Answered[0].Question.Question, "File this?");
  EXPECT_EQ(got->Answered[1].Question.Question, "Or add it to T-1?");
  for (const Answered& a : got->Answered) {
    EXPECT_TRUE(a.WasDraft);
    EXPECT_EQ(a.Task.ID, "T-3");
    EXPECT_EQ(a.Task.State, "folded");
    EXPECT_EQ(a.Repository, kFoldRepo);
    EXPECT_EQ(a.Question.Answer, "folded in the Kesh app");
  }
  EXPECT_EQ(One("SELECT DISTINCT answer, answered_via FROM human_requests WHERE task_id = 'T-3'"),
            "folded in the Kesh app|app\n");
  EXPECT_NE(Data("folded", "T-3").find(R"("was_draft":true)"), std::string::npos);
  EXPECT_NE(Data("absorbed", "T-1").find(R"("drafts":["T-3"])"), std::string::npos);
  EXPECT_FALSE(got->Sorted);
}

TEST_F(FoldTest, MirelSortsAPlanStepDraftOnlyIntoATaskStepOfItsPlan) {
  Plan("P-2");
  Step("P-2", "api", 1, "T-5");
  Task("T-1");
  Task("T-5");
  Task("T-7", "draft", "mirel");
  Run("UPDATE tasks SET drafted_from = 'P-2/api', drafted_by = 'S3' WHERE id = 'T-7'");
  Run("UPDATE tasks SET assignment = 'wrenfold' WHERE id IN ('T-1', 'T-5')");
  auto mirel = [](const std::string& into) {
    FoldReq r = ByAgent(into, {"T-7"}, "mirel");
    r.Sorter = true;
    r.Reason = "the api step already covers it";
    return r;
  };
  FoldReq onT1 = mirel("T-1");
  ExpectRefused(onT1,
                "mirel folds T-7 only into a task step of P-2 — T-1 is no step of it; anything else needs your "
                "owner's words in `instruction`. Nothing was folded.",
                "T-7");
  FoldReq noReason = mirel("T-5");
  noReason.Reason = "";
  ExpectRefused(noReason,
                "mirel sorts T-7 on its own words: say why in `reason` — onto which step, or why it is parked. "
                "Nothing was folded.",
                "T-7");

  auto got = Fold(mirel("T-5"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Sorted);
  EXPECT_TRUE(got->Answered.empty());
  EXPECT_EQ(StateOf("T-7"), "folded|T-5");
  const std::string data = Data("folded", "T-7");
  EXPECT_NE(data.find(R"("reason":"the api step already covers it","relayed_by":"S1","sorted_by":"mirel")"),
            std::string::npos)
      << data;
}

TEST_F(FoldTest, TasksFoldedBeforeAreSetAsideAndAloneWriteNothing) {
  Task("T-1");
  Task("T-2", "folded");
  Run("UPDATE tasks SET folded_into = 'T-1' WHERE id = 'T-2'");
  Task("T-3");
  const std::string before = Rows();
  auto got = Fold(Cli("T-1", {"T-2"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Sentence, "T-2 was already folded into T-1 — nothing more to do there.");
  EXPECT_EQ(got->AlreadyFolded, (std::vector<std::string>{"T-2"}));
  EXPECT_TRUE(got->Folded.empty());
  EXPECT_EQ(Rows(), before);

  got = Fold(Cli("T-1", {"T-3", "T-2"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Sentence,
            "folded T-3 into T-1. T-2 was already folded into T-1 — nothing more to do there. Their words, refs and "
            "files are on T-1 now; their answers and checkpoints stay on them, and whoever takes T-1 is handed them.");
}

// The store opened with the issue mirror's seam counting its calls.
class FoldMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::Seams seams;
    seams.queueIssueFold = [this](store::Db&, std::string_view into, const ::kesh::work::Task& member) -> Status {
      calls.push_back(std::string(into) + "<" + member.ID);
      return Ok();
    };
    Options o;
    o.Now = [] { return FoldT0() + kHour; };
    auto s = internal::OpenWith(dir.Sub("work.db"), std::move(o), seams);
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    for (const char* id : {"T-1", "T-2", "T-3", "T-4"}) {
      ASSERT_TRUE((*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                            "updated_at, repository) VALUES (?, 't', 'fenlow', 'me', 'ready', 's0', ?, ?, ?)",
                            id, stamp(FoldT0()), stamp(FoldT0()), kFoldRepo));
    }
  }
  kesh::testing::TempDir dir;
  std::unique_ptr<SQLite> store;
  std::vector<std::string> calls;
};

TEST_F(FoldMirror, OnlyTheForgeDoorLeavesTheMirrorAlone) {
  FoldReq forge;
  forge.Into = "T-1";
  forge.Tasks = {"T-2"};
  forge.Via = "forge";
  forge.Instruction = "closed on GitHub as a duplicate by octocat";
  ASSERT_TRUE(store->Fold(Context::Background(), forge));
  EXPECT_TRUE(calls.empty());

  FoldReq cli = forge;
  cli.Via = "cli";
  cli.Tasks = {"T-3", "T-4"};
  cli.Instruction = "";
  ASSERT_TRUE(store->Fold(Context::Background(), cli));
  EXPECT_EQ(calls, (std::vector<std::string>{"T-1<T-3", "T-1<T-4"}));
}

TEST_F(FoldTest, WhoeverClaimsTheSurvivorIsHandedTheMembersAnswersAfterItsAddenda) {
  Task("T-1");
  Task("T-2");
  auto r = db().Run(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, answer, answered_at, "
      "answered_via, recommended, satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) "
      "VALUES ('T-2', 'Ship it?', 's1', ?, 'words', '', 'yes', ?, 'app', '', '', '', '', '')",
      stamp(FoldT0()), stamp(FoldT0()));
  ASSERT_TRUE(r) << r.error().text();
  Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, checkpoint_path, "
      "checkpoint_branch, checkpoint_sha, note) VALUES ('T-2', 1, 's1', 'fenlow', '" + stamp(FoldT0()) + "', '" +
      stamp(FoldT0()) + "', 'handed_off', 'ckpt/a', '', '1a2b3c', '')");
  ASSERT_TRUE(Fold(Cli("T-1", {"T-2"})));

  ClaimReq c;
  c.Task = "T-1";
  c.Repository = kFoldRepo;
  c.Session = "S9";
  c.Agent = "fenlow";
  c.Capacity = "available";
  lease.reset();
  auto claimed = store->Claim(Context::Background(), c);
  ASSERT_TRUE(claimed) << claimed.error().text();
  const std::string& s = claimed->Sentence;
  const size_t addenda = s.find("title of T-2");
  const size_t folded = s.find(" answers and checkpoints from tasks folded into this — read these too:\n  T-2 "
                               "\"title of T-2\": the answer to \"Ship it?\" is: yes. checkpoint: ckpt/a — on 1a2b3c.");
  ASSERT_NE(addenda, std::string::npos) << s;
  ASSERT_NE(folded, std::string::npos) << s;
  EXPECT_LT(addenda, folded) << s;
}

}  // namespace
}  // namespace kesh::work
