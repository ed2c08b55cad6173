/*
 * Checks how a folded task is followed to where its work went on, how answers and checkpoints are
 * gathered from tasks folded into one, how that evidence is worded, and how a task detail goes to
 * JSON and back. The database tests plant rows with plain SQL through one leased connection and
 * pass that same connection to the functions they check. The wording and JSON tests build their
 * values in memory and need no database.
 */
#include "work/tasks/folds.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/detail.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

// The base time of the planted rows; ends and answers are offsets from it. The JSON test expects
// it back as 2026-05-01T09:00:00Z.
Time F0() { return FromCivil(2026, 5, 1, 9, 0); }

// Members are destroyed in reverse order of declaration, so the lease goes back before the store
// closes and the store closes before its directory goes. Keep dir, store and lease in that order.
class Folds : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may take store and lease
  // as set.
  void SetUp() override {
    auto s = SQLite::Open(dir.Sub("work.db"), Options{});
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    auto c = store->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    // SQLite keeps the foreign_keys setting per connection, so the lease is held for the whole
    // test. Rows planted over another connection would not be under it.
    lease.emplace(std::move(*c));
    // Fold chains are planted as they are, circles and missing tasks included.
    ASSERT_TRUE(db().Exec("PRAGMA foreign_keys = OFF"));
  }
  // The first star opens the optional, the second the lease; valid once SetUp has filled lease.
  store::Db& db() { return **lease; }
  // An empty folded_into becomes NULL through NULLIF and the state is ready; otherwise the state
  // is folded. AddTask("T-3") plants a ready task, AddTask("T-1", "T-2") a folded one, and T-2 may
  // be planted later or not at all.
  void AddTask(const std::string& id, const std::string& folded_into = "") {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, folded_into) VALUES (?, ?, 'ada', 'me', ?, 's0', ?, ?, NULLIF(?, ''))",
        id, "title of " + id, folded_into.empty() ? "ready" : "folded", stamp(F0()), stamp(F0()),
        folded_into);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Plants an attempt that has already ended, a minute after it began. An empty path stands for an
  // attempt that left no checkpoint, even when a branch is given.
  void Checkpoint(const std::string& task, int n, const std::string& path, const std::string& branch,
                  const std::string& sha) {
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, "
        "checkpoint_path, checkpoint_branch, checkpoint_sha, note) VALUES (?, ?, 's1', 'ada', ?, ?, "
        "'handed_off', ?, ?, ?, '')",
        task, n, stamp(F0()), stamp(F0() + kMinute), path, branch, sha);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Question and answer go in as one row, answered an hour after it was asked, so the task is not
  // seen with the question open.
  void Answer(const std::string& task, const std::string& question, const std::string& answer) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
        "answer, answered_at, answered_via, recommended, satisfied_by_url, satisfied_by_repo, "
        "satisfied_by_number, satisfied_by_state) VALUES (?, ?, 's1', ?, 'words', '', ?, ?, 'app', "
        "'', '', '', '', '')",
        task, question, stamp(F0()), answer, stamp(F0() + kHour));
    ASSERT_TRUE(r) << r.error().text();
  }

  kesh::testing::TempDir dir;
  std::unique_ptr<SQLite> store;
  std::optional<store::Pool::Lease> lease;
};

// The rows make a chain T-1 to T-2 to T-3, a circle of T-7 and T-8, and T-20, which points at a
// task that was not planted. T-3, folded into nothing, is its own end.
TEST_F(Folds, FoldEndFollowsTheChainAndBoundsACircle) {
  AddTask("T-1", "T-2");
  AddTask("T-2", "T-3");
  AddTask("T-3");
  AddTask("T-7", "T-8");
  AddTask("T-8", "T-7");
  AddTask("T-20", "T-99");

  struct Case {
    const char* task;
    const char* end;
  } cases[] = {{"T-3", "T-3"}, {"T-2", "T-3"}, {"T-1", "T-3"},
               // 64 steps from T-7 around a circle of two end where they began.
               {"T-7", "T-7"}};
  // The T-7 case leans on the step bound being even: an odd number of steps around two tasks would
  // end on T-8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    auto end = foldEnd(db(), c.task);
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_EQ(*end, c.end);
  }
  // The error names both the task asked about and the one that was not found, and still matches
  // kErrNotFound behind its added prefix.
  auto missing = foldEnd(db(), "T-20");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().text(), "work: reading where T-20's work went: no such task: T-99");

  // No database is passed here: the text comes from the Task given. The planted T-1 row says T-2,
  // this value says T-3, and the refusal names T-3.
  Task folded;
  folded.ID = "T-1";
  folded.FoldedInto = "T-3";
  Error refusal = foldedAway("it cannot be claimed", folded);
  ASSERT_NE(AsRefusal(refusal), nullptr);
  EXPECT_EQ(refusal.text(), "T-1 was folded into T-3 — it cannot be claimed; its work goes on on T-3.");
}

// Of the tasks below T-1, T-3 is dropped for having neither answer nor checkpoint, and T-5 is
// outside the chain. The rest come by task number, not by depth, planting order or text: T-2, T-4,
// T-10, where text order would put T-10 first.
TEST_F(Folds, EvidenceComesThroughTheChainFromCarriersOnly) {
  AddTask("T-1");
  AddTask("T-10", "T-1");  // direct, a checkpoint
  AddTask("T-2", "T-10");  // through T-10, an answer
  AddTask("T-3", "T-1");   // direct, carries nothing
  AddTask("T-4", "T-2");   // deeper, both
  AddTask("T-5");          // not folded in
  Checkpoint("T-10", 1, "/w/old", "old", "");
  Checkpoint("T-10", 2, "/w/new", "feature", "abc1234");
  // The newest attempt has no path, so attempt 2 supplies path, branch and sha together; the
  // branch of attempt 3 must not leak into the result.
  Checkpoint("T-10", 3, "", "ignored", "");
  Answer("T-2", "Which port?", "8080");
  Answer("T-4", "Keep the flag?", "yes");
  Checkpoint("T-4", 1, "/w/four", "", "");
  Answer("T-5", "unrelated", "no");

  auto got = foldedEvidence(db(), "T-1");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Task, "T-2");
  EXPECT_EQ((*got)[1].Task, "T-4");
  EXPECT_EQ((*got)[2].Task, "T-10");
  EXPECT_EQ((*got)[2].Checkpoint, "/w/new");
  EXPECT_EQ((*got)[2].CheckpointBranch, "feature");
  EXPECT_EQ((*got)[2].CheckpointSHA, "abc1234");
  EXPECT_FALSE((*got)[2].Answer);
  ASSERT_TRUE((*got)[0].Answer);
  EXPECT_EQ((*got)[0].Answer->Answer, "8080");
  EXPECT_EQ((*got)[0].Title, "title of T-2");

  // A circle of folds is read once and the task itself is left out.
  AddTask("T-30", "T-31");
  AddTask("T-31", "T-30");
  // Both tasks in the circle carry a checkpoint, so T-30 would show up in its own list if it were
  // not left out.
  Checkpoint("T-30", 1, "/w/30", "", "");
  Checkpoint("T-31", 1, "/w/31", "", "");
  auto circle = foldedEvidence(db(), "T-30");
  ASSERT_TRUE(circle) << circle.error().text();
  ASSERT_EQ(circle->size(), 1u);
  EXPECT_EQ((*circle)[0].Task, "T-31");

  // T-5 has an answer of its own, but nothing is folded into it: a task's own answers do not count
  // as folded evidence.
  EXPECT_TRUE(foldedEvidence(db(), "T-5")->empty());
  // Dropping a table makes the read fail, so this stays last. rfind from position 0 tests for a
  // prefix and leaves the database's own wording open.
  ASSERT_TRUE(db().Exec("DROP TABLE human_requests"));
  auto broken = foldedEvidence(db(), "T-1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("work: reading what was folded into T-1: ", 0), 0u)
      << broken.error().text();
}

// No entries give an empty text, without the heading. Otherwise the heading starts with a space,
// to follow other text, and entries stand on lines of their own.
TEST(FoldedText, ListsTheNewestAndCountsTheRest) {
  EXPECT_EQ(FromFoldedText("T-1", {}), "");

  FromFolded a;
  a.Task = "T-2";
  a.Title = "Pick the \"port\"";
  HumanRequest q;
  q.Question = "Which port?";
  q.Answer = "8080";
  q.AnsweredAt = F0();
  a.Answer = q;
  a.Checkpoint = "/w/two";
  a.CheckpointBranch = "feature";
  a.CheckpointSHA = "abc1234";
  FromFolded b;
  b.Task = "T-3";
  b.Title = "Only a checkpoint";
  b.Checkpoint = "/w/three";
  b.CheckpointSHA = "def5678";
  // Quotes inside a title are escaped. An answer comes before the checkpoint on the same line, and
  // an entry without an answer starts at its checkpoint.
  EXPECT_EQ(FromFoldedText("T-1", {a, b}),
            " answers and checkpoints from tasks folded into this — read these too:"
            "\n  T-2 \"Pick the \\\"port\\\"\": the answer to \"Which port?\" is: 8080. checkpoint: /w/two — on "
            "feature@abc1234."
            "\n  T-3 \"Only a checkpoint\": checkpoint: /w/three — on def5678.");

  // The place of a checkpoint by what is known of it.
  struct Place {
    const char* branch;
    const char* sha;
    const char* want;
  } places[] = {{"", "1a2b3c", " checkpoint: ckpt/a — on 1a2b3c."},
                {"main", "", " checkpoint: ckpt/a — on main."},
                {"main", "1a2b3c", " checkpoint: ckpt/a — on main@1a2b3c."},
                {"", "", " checkpoint: ckpt/a."}};
  // Branch and sha are joined by @ when both are known, one stands alone, and with neither the
  // "on" part goes too. Comparing the end of the text leaves the heading out of it.
  for (const Place& p : places) {
    FromFolded c;
    c.Task = "T-4";
    c.Title = "c";
    c.Checkpoint = "ckpt/a";
    c.CheckpointBranch = p.branch;
    c.CheckpointSHA = p.sha;
    EXPECT_TRUE(FromFoldedText("T-1", {c}).ends_with(std::string("\n  T-4 \"c\":") + p.want))
        << FromFoldedText("T-1", {c});
  }

  // A question of 4001 characters shows 4000 and the cut note inside its
  // quotes; one of 4000 shows whole.
  for (size_t n : {size_t{4000}, size_t{4001}}) {
    FromFolded c;
    c.Task = "T-4";
    c.Title = "c";
    HumanRequest asked;
    asked.Question = std::string(n, 'q');
    asked.Answer = "yes";
    asked.AnsweredAt = F0();
    c.Answer = asked;
    const std::string shown = n > 4000 ? std::string(4000, 'q') + std::string(kCutNote) : std::string(n, 'q');
    EXPECT_TRUE(FromFoldedText("T-1", {c}).ends_with(" the answer to \"" + shown + "\" is: yes."))
        << n;
  }

  // 30 entries: the last 24 are listed, the first 6 counted.
  std::vector<FromFolded> many;
  // The tasks are T-101 to T-130. The last 24 start at 130 - 24 + 1 = 107, so T-106 is the newest
  // one left out and 6 remain to be counted.
  for (int i = 1; i <= 30; ++i) {
    FromFolded f;
    f.Task = "T-" + std::to_string(100 + i);
    f.Title = "t";
    f.Checkpoint = "/w";
    many.push_back(f);
  }
  std::string text = FromFoldedText("T-1", many);
  EXPECT_EQ(text.find("T-106 "), std::string::npos);
  EXPECT_NE(text.find("\n  T-107 \"t\":"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  6 more — kesh work show T-1")) << text;

  // Long answers are cut at 4000 code points, counted as runes, not bytes.
  std::string long_answer;
  // In UTF-8 this letter takes two bytes, so 4001 of them are 8002 bytes and the first 8000 bytes
  // are exactly 4000 whole characters. A limit in bytes would cut that string too.
  for (int i = 0; i < 4001; ++i) long_answer += "é";
  EXPECT_EQ(cutWords(long_answer.substr(0, 8000)), long_answer.substr(0, 8000));
  std::string cut = cutWords(long_answer);
  // The note comes on top of the 4000 kept characters, so a cut text is longer than the limit.
  EXPECT_EQ(RuneCount(cut), 4000 + RuneCount(kCutNote));
  EXPECT_TRUE(cut.ends_with(kCutNote));
}

// The wanted strings span neighbouring keys, so they pin the order of keys as well as the values.
TEST(TaskDetailJSON, TheBoardsKeysAndTheirOmissions) {
  TaskDetail d;
  d.Task.ID = "T-4";
  d.Task.Title = "x";
  d.Blocking = {"T-5", "T-12"};
  d.Refs = {Ref{"pull_request", "o/n", "7", "description", F0()}};
  d.Touched = {Path{"src/a.cpp", "", Time{}}};
  d.Paths = {"src/a.cpp"};
  d.PathsMore = 3;
  // Just the filled strings are written: of replaced_by, line alone remains. An unset time, as in
  // Touched above, is still written, as year 1.
  d.PlanStep = DetailPlanStep{"P-2", "build", "Build it", "", PlanReplacedBy{"", "", "", "gone", ""}};
  auto text = json::Encode(d);
  ASSERT_TRUE(text) << text.error().text();
  for (const char* want :
       {R"("blocking":["T-5","T-12"])",
        R"("refs":[{"kind":"pull_request","repo":"o/n","id":"7","source":"description","seen_at":"2026-05-01T09:00:00Z"}])",
        R"("paths":["src/a.cpp"],"paths_more":3,"touched":[{"path":"src/a.cpp","seen_at":"0001-01-01T00:00:00Z"}])",
        R"("plan_step":{"plan":"P-2","key":"build","title":"Build it","replaced_by":{"line":"gone"}})"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
  // These lists were left empty in d, and their keys are left out altogether.
  for (const char* absent : {"\"attempts\"", "\"questions\"", "\"events\"", "\"addenda\""})
    EXPECT_EQ(text->find(absent), std::string::npos) << absent;

  // Decoding must bring back equal values although empty fields were not written, and the year 1
  // time must read as an unset Time again.
  TaskDetail back;
  ASSERT_TRUE(json::DecodeInto(*text, back));
  EXPECT_EQ(back.Blocking, d.Blocking);
  EXPECT_EQ(back.Refs, d.Refs);
  EXPECT_EQ(back.Touched, d.Touched);
  EXPECT_EQ(back.PlanStep, d.PlanStep);
  EXPECT_EQ(back.PathsMore, 3);
}

}  // namespace
}  // namespace kesh::work
