/*
 * Drives the work store through its public calls and checks what a board snapshot makes of the
 * result: lines grouped by agent and repository, their rows, plans, session claims, and the time
 * the board next changes by itself. A test files, claims and ends tasks with the fixture's
 * helpers, or writes rows by SQL where the store would not produce the state it wants, then reads
 * a WorkTopic and compares it. Several tests hold the snapshot against a plainer reference read of
 * the same database, so the two must agree field by field. The tests share the fixture's clock
 * `now`, which moves when a test moves it, and its database lease, which is reset before calls
 * into the store. The last test forks two processes to read while another writes.
 */
#include "work/board/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "store/pool.h"
#include "testing/process.h"
#include "work/internal.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/mirror/issue_claims.h"
#include "work/mirror/issue_facts.h"
#include "work/store.h"
#include "work/testdata/explore_fixture.h"
#include "work/testdata/fixtures.h"

namespace kesh::work {
namespace snapshot_tests {
namespace {

// By bytes kA sorts before kB, since "app" comes before "bench". Tests that expect the kA line
// above the kB line for the same agent rely on this.
const std::string kA = "remote:github.com/acme/app";
const std::string kB = "remote:github.com/acme/bench";

// Adds short helpers over the explore fixture. Those that enter the store or open a connection
// drop `lease` first; tests that call the store directly after using db() or Run do the same. A
// failed ASSERT in a void helper leaves that helper, not the test, which then runs on.
class SnapTest : public testdata::ExploreFixture {
 public:
  void Configure(Options& o) override {
    testdata::ExploreFixture::Configure(o);
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    // The next-flip test files three tasks and expects the flip 24 hours after the first, in step
    // with the 3 and the 24 hours here. Changing this rule means changing that test.
    o.PileUp = PileUpRule{3, 24 * kHour, 24 * kHour};
    // Every session counts as live, so made-up names such as ses_live need no process behind them.
    o.SessionLive = [](std::string_view) { return true; };
  }
  // Files one task and returns its id, or an empty string after recording a failure. Because it
  // returns a value it has to use EXPECT: gtest's ASSERT macros work only in functions that return
  // void. Ids follow filing order, the first being T-1, and several tests depend on that.
  std::string File(const std::string& agent = "builder", const std::string& repository = kA, bool draft = false,
                   std::vector<std::string> blockedBy = {}) {
    lease.reset();
    Draft d;
    d.Title = "Tidy the build " + std::to_string(++filed);
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = agent;
    d.Repository = repository;
    d.BySession = "ses_filer";
    // The two fields are alternatives: a task filed with a reason for being separate and no
    // instruction lands among the board's drafts, one with an instruction among its open rows.
    if (draft) d.WhySeparate = "It is other work.";
    else d.Instruction = "file it";
    d.BlockedBy = std::move(blockedBy);
    // `filed` went up when the title was built, so title and key carry the same number. A key of
    // its own for each call keeps one Create from being taken for a repeat of another.
    d.IdempotencyKey = "key-" + std::to_string(filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // Callers pass the agent and repository the task was filed with; the defaults match those of
  // File.
  void ClaimAs(const std::string& task, const std::string& session, const std::string& agent = "builder",
               const std::string& repository = kA) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = repository;
    r.Session = session;
    r.Agent = agent;
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // Ends the session's attempt and leaves a checkpoint path named after the task. The task goes
  // back to ready, so another session can claim it as a second attempt.
  void HandOff(const std::string& task, const std::string& session) {
    lease.reset();
    auto h = store->Handoff(Context::Background(), HandoffReq{task, session, "notes/" + task + ".md", "", "", ""});
    ASSERT_TRUE(h) << h.error().text();
  }
  // Needs the session that holds the claim, so it follows a ClaimAs with the same name. The task
  // then leaves the board's open rows but keeps its attempts, refs and paths in the tables.
  void Finish(const std::string& task, const std::string& session) {
    lease.reset();
    auto c = store->Complete(Context::Background(), CompleteReq{task, session, {}, "done", {}});
    ASSERT_TRUE(c) << c.error().text();
  }
  // Leaves a question open and unanswered. Answered ones are inserted by SQL in the tests that
  // need them.
  void Ask(const std::string& task, const std::string& session) {
    lease.reset();
    AskReq r;
    r.Task = task;
    r.Session = session;
    r.Question = "Which colour should it be?";
    auto q = store->AskHuman(Context::Background(), r);
    ASSERT_TRUE(q) << q.error().text();
  }
  // A step blocker as a plan's start writes it.
  void WaitOnStep(const std::string& task, const std::string& step) {
    // The step is named as plan and key, such as P-1/build. The ids go into the SQL text as they
    // are, so they must hold no quote. Both callers also file the task with a task blocker, so
    // being blocked does not hang on this insert.
    Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + task + "', '" + step +
        "', 'step')");
  }
  // For reads that must succeed. Tests that expect a failure call the store's Snapshot themselves
  // to look at the error.
  WorkTopic Snap() {
    lease.reset();
    WorkTopic t;
    auto e = store->Snapshot(Context::Background(), t);
    EXPECT_TRUE(e) << e.error().text();
    return t;
  }
  // Searches the lines' open rows, not their drafts, and gives nullptr for a task that is on none.
  // The pointer reaches into `t`, so it must not outlive that topic.
  static const TaskRow* Row(const WorkTopic& t, const std::string& id) {
    for (const AgentWork& a : t.Agents)
      for (const TaskRow& r : a.Tasks)
        if (r.ID == id) return &r;
    return nullptr;
  }
  // A second connection of its own, as another process would change the file.
  void Elsewhere(const std::string& sql) {
    lease.reset();
    // The connection closes when this function returns, so the change is committed and the file
    // let go before the next read of the store.
    auto db = store::Db::Open(dir.Sub("work.db"), {});
    ASSERT_TRUE(db) << db.error().text();
    auto r = (*db)->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Starts at 0 for each test, since gtest builds a new fixture object for each. Reopening the
  // store does not reset it, so keys stay distinct across a reopen.
  int filed = 0;
};

TEST_F(SnapTest, EmptyStoreReadsNothingAndAsksForPlansAndExplorations) {
  WorkTopic t = Snap();
  EXPECT_EQ(t.At, now);
  EXPECT_TRUE(t.Agents.empty());
  EXPECT_TRUE(t.FactErrors.empty());
  // The flow is present even with nothing to report; an empty store is told by its empty list of
  // repositories.
  ASSERT_TRUE(t.Flow);
  EXPECT_TRUE(t.Flow->Repositories.empty());
  // These flags say the read was carried out, not that it found anything.
  EXPECT_TRUE(t.PlansRead);
  EXPECT_TRUE(t.ExplorationsRead);
  EXPECT_FALSE(t.PlansErr);
  EXPECT_FALSE(t.NextFlip);
  auto text = json::Encode(t);
  ASSERT_TRUE(text);
  // The two empty lists are written differently: agents stays as [] while fact_errors is left out.
  EXPECT_NE(text->find("\"agents\":[]"), std::string::npos) << *text;
  EXPECT_EQ(text->find("fact_errors"), std::string::npos) << *text;
}

// A read holds one connection from start to end; a step that took a second
// would open one more for every read of a quiet store.
TEST_F(SnapTest, AReadOpensNoSecondConnection) {
  File();
  // The fixture's own lease goes back first, so the read can use the one connection already open.
  // With 1 opened before, a step that took a second would make the count 2.
  lease.reset();
  store::Pool& pool = internal::SQLiteAccess::Pool(*store);
  const int before = pool.Opened();
  ASSERT_EQ(before, 1);
  Snap();
  EXPECT_EQ(pool.Opened(), before);
}

// Expects four lines: builder on kA, builder on kB, tester with just a draft, reviewer with just a
// question. Reviewer would come before tester by name, so their order shows that lines found
// through drafts precede those found through questions.
TEST_F(SnapTest, BoardOrderIsQueryThenDraftsThenAskedPairs) {
  const std::string b1 = File("builder", kB);
  const std::string a1 = File("builder", kA);
  File("tester", kA, true);  // a draft only
  const std::string failed = File("reviewer", kB);
  ClaimAs(failed, "ses_r", "reviewer", kB);
  {
    lease.reset();
    // A failed task is not among the open rows, so the question asked next is the one thing that
    // brings the reviewer's pair onto the board.
    auto f = store->Fail(Context::Background(), FailReq{failed, "ses_r", "it broke"});
    ASSERT_TRUE(f) << f.error().text();
  }
  now += kMinute;
  Ask(failed, "ses_r");
  // The same repository spelt another way sorts first and names the line.
  const std::string a2 = File("builder", kA);
  // The leading space sorts before the "r" of "remote:", so a2 comes ahead of a1 though it was
  // filed later. Both spellings have the same repository key and so share a line, which takes its
  // name from its first row.
  Run("UPDATE tasks SET repository = ' REMOTE:github.com/Acme/App' WHERE id = '" + a2 + "'");

  WorkTopic t = Snap();
  ASSERT_EQ(t.Agents.size(), 4u);
  EXPECT_EQ(t.Agents[0].Agent, "builder");
  EXPECT_EQ(t.Agents[0].Repository, " REMOTE:github.com/Acme/App");
  ASSERT_EQ(t.Agents[0].Tasks.size(), 2u);
  EXPECT_EQ(t.Agents[0].Tasks[0].ID, a2);
  EXPECT_EQ(t.Agents[0].Tasks[1].ID, a1);
  EXPECT_EQ(t.Agents[0].Ready, 2);
  EXPECT_EQ(t.Agents[1].Repository, kB);
  EXPECT_EQ(t.Agents[1].Tasks[0].ID, b1);
  // Lines without open rows still carry a summary and a trend, and count zero in every state.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(t.Agents[i].Agent, i == 2 ? "tester" : "reviewer");
    EXPECT_EQ(t.Agents[i].Ready + t.Agents[i].Active + t.Agents[i].Blocked + t.Agents[i].WaitingForHuman, 0);
    EXPECT_TRUE(t.Agents[i].Tasks.empty());
    EXPECT_EQ(t.Agents[i].QueueSummary, "nothing open");
    EXPECT_EQ(t.Agents[i].QueueTrend, "steady");
  }
  EXPECT_EQ(t.Agents[2].Drafts.size(), 1u);
  EXPECT_EQ(t.Agents[3].Questions.size(), 1u);
  // The streamed message is evaluated only when the check fails, that is when the list has an
  // element, so the index never reads an empty vector. The same form is used throughout.
  EXPECT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
}

// The board's rows come in the order of their stored texts: agent,
// repository (a NULL one first), created_at, id, each by its bytes. The
// expected order is SQLite's own over the same texts, grouped into lines
// as the board groups them.
TEST_F(SnapTest, RowsComeInTheOrderOfTheirStoredTexts) {
  std::vector<std::string> ids;
  // Gives T-1 to T-11, all created at the same `now`. ids[8] and ids[9] are therefore T-9 and
  // T-10, the pair whose text order differs from their number order.
  for (int i = 0; i < 11; ++i) ids.push_back(File("builder", kA));
  const std::string same = stamp(now + kMinute);
  const std::vector<std::pair<int, std::string>> sets = {
      // Upper case before lower, a prefix before what it starts, ASCII
      // before UTF-8.
      {0, "assignment = 'Builder'"},
      {1, "assignment = 'bé'"},
      {2, "assignment = 'build'"},
      // One line, a NULL repository first though filed later; '' after it.
      {3, "repository = NULL, created_at = '" + stamp(now + kHour) + "'"},
      {4, "repository = ''"},
      // The same repository spelt another way shares a line.
      {5, "repository = ' REMOTE:github.com/Acme/App'"},
      {6, "repository = '" + kB + "'"},
      // Equal created_at: by id's text, T-10 before T-9.
      {8, "created_at = '" + same + "'"},
      {9, "created_at = '" + same + "'"},
      // A later fraction of the same second sorts after.
      {10, "created_at = '" + stamp(now + kMinute + Duration(1)) + "'"},
  };
  // ids[7] is left as filed, the plain row the others are placed around.
  for (const auto& [i, set] : sets) Run("UPDATE tasks SET " + set + " WHERE id = '" + ids[i] + "'");

  // The reference order comes out as T-1, T-3, T-4, T-5, T-6, T-8, T-10, T-9, T-11, T-7, T-2:
  // Builder, build, the builder lines, then bé, whose second byte is above any ASCII letter.
  std::vector<std::string> want;
  {
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    // COALESCE stands only in the selected column. The sort uses the bare value, where SQLite puts
    // NULL ahead of the empty string; coalescing there would make the two tie and let created_at
    // decide.
    for (const std::string& row : testdata::Column(
             db(), "SELECT id, assignment, COALESCE(repository, '') FROM tasks WHERE state IN ('ready', 'blocked', "
                   "'active', 'waiting_for_human') ORDER BY CAST(assignment AS TEXT), CAST(repository AS TEXT), "
                   "CAST(created_at AS TEXT), CAST(id AS TEXT)")) {
      // Columns come back joined by a bar, so this works as long as neither id nor assignment
      // holds one.
      const size_t a = row.find('|'), b = row.find('|', a + 1);
      const std::string line = row.substr(a + 1, b - a - 1) + "|" + RepositoryKey(row.substr(b + 1));
      // A vector searched from the front keeps lines in the order they first appear. A map would
      // sort them by key and lose the order under test.
      auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == line; });
      if (it == lines.end()) it = lines.insert(lines.end(), {line, {}});
      it->second.push_back(row.substr(0, a));
    }
    for (const auto& [_, rows] : lines) want.insert(want.end(), rows.begin(), rows.end());
  }
  WorkTopic t = Snap();
  std::vector<std::string> got;
  for (const AgentWork& a : t.Agents)
    for (const TaskRow& r : a.Tasks) got.push_back(r.ID);
  EXPECT_EQ(got, want);
  // The cases the data is there for.
  ASSERT_EQ(want.size(), ids.size());
  // An id that is absent would give got.size(), but the two checks above have already settled that
  // all eleven are there.
  auto at = [&](const std::string& id) { return std::find(got.begin(), got.end(), id) - got.begin(); };
  EXPECT_LT(at(ids[0]), at(ids[2]));
  EXPECT_LT(at(ids[2]), at(ids[1]));
  EXPECT_LT(at(ids[3]), at(ids[4]));
  EXPECT_LT(at(ids[9]), at(ids[8]));
  EXPECT_LT(at(ids[8]), at(ids[10]));
}

// T-10 sorts before T-9 as text and is also named first when the task is filed, so neither text
// order nor filing order can give the expected list by chance.
TEST_F(SnapTest, OpenBlockersListTasksByNumberThenSteps) {
  Plan("P-1", "in_motion", now);
  Step("P-1", "build", "task", 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(File());
  ASSERT_EQ(ids[8], "T-9");
  ASSERT_EQ(ids[9], "T-10");
  const std::string waits = File("builder", kA, false, {"T-10", "T-9"});
  WaitOnStep(waits, "P-1/build");
  const std::string ended = File("builder", kA, false, {"T-1"});
  ClaimAs("T-1", "ses_1");
  Finish("T-1", "ses_1");
  // Set back to blocked by hand, whatever finishing T-1 made of it, so that a blocked row exists
  // whose one blocker has ended. Its list must then be empty.
  Run("UPDATE tasks SET state = 'blocked' WHERE id = '" + ended + "'");

  WorkTopic t = Snap();
  const TaskRow* w = Row(t, waits);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->State, "blocked");
  EXPECT_EQ(w->OpenBlockers, (std::vector<std::string>{"T-9", "T-10", "P-1/build"}));
  const TaskRow* e = Row(t, ended);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->OpenBlockers.empty());
  EXPECT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
}

// The board reads every row's refs and paths at once; each row must carry
// exactly what its own task's detail shows, capped and ordered alike.
TEST_F(SnapTest, RowsCarryTheRefsAndPathsOfTheirOwnTask) {
  auto ref = [](std::string id) {
    Ref r;
    r.Kind = "pull_request";
    r.Repo = "acme/app";
    r.ID = std::move(id);
    return r;
  };
  auto touch = [&](const std::string& task, std::vector<std::string> paths, std::vector<Ref> refs, Time at) {
    lease.reset();
    auto e = store->RecordTouched(Context::Background(), task, paths, refs, "session", at);
    ASSERT_TRUE(e) << e.error().text();
  };
  const std::string many = File();
  const std::string few = File();
  const std::string none = File();
  const std::string ended = File();
  // `many` gets 20 paths here and 7 more below, 27 distinct ones. A row shows 24, so PathsMore is
  // 3. The first 20 carry an earlier time, so both calls have to be merged.
  std::vector<std::string> deep;
  for (int i = 0; i < 20; ++i) deep.push_back("src/a/b/f" + std::to_string(i) + ".cpp");
  touch(many, deep, {ref("9")}, now - kHour);
  touch(many, {"z.md", "src/y.cpp", "a.md", "src/x/w.cpp", "b.md", "c.md", "d.md"}, {ref("3"), ref("12")}, now);
  touch(few, {"src/x/w.cpp", "a.md"}, {ref("4")}, now);
  // Recorded while the task is still open; finishing it must take the whole row off the board.
  touch(ended, {"gone.md"}, {ref("5")}, now);
  ClaimAs(ended, "ses_e");
  Finish(ended, "ses_e");

  WorkTopic t = Snap();
  EXPECT_EQ(Row(t, ended), nullptr);
  struct Case {
    std::string id;
    size_t paths, refs;
    int64_t more;
    std::string first_path;
  } cases[] = {{many, 24, 3, 3, "a.md"}, {few, 2, 1, 0, "a.md"}, {none, 0, 0, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const TaskRow* r = Row(t, c.id);
    ASSERT_TRUE(r);
    // Snap gave its lease back, but each turn of the loop enters the store again, so the lease is
    // dropped here as before any other call.
    lease.reset();
    TaskDetail d;
    ASSERT_TRUE(store->Get(Context::Background(), c.id, d));
    EXPECT_EQ(r->Touched, d.Touched);
    EXPECT_EQ(r->Paths, d.Paths);
    EXPECT_EQ(r->PathsMore, d.PathsMore);
    EXPECT_EQ(r->Refs, d.Refs);
    EXPECT_EQ(r->Touched.size(), c.paths);
    EXPECT_EQ(r->Refs.size(), c.refs);
    EXPECT_EQ(r->PathsMore, c.more);
    // front() on an empty vector is undefined, and the task without paths has nothing there.
    if (!c.first_path.empty()) {
      EXPECT_EQ(r->Paths.front(), c.first_path);
    }
  }
  EXPECT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
}

// The board query says which open tasks have attempts, refs or touched
// paths, and the read looks only at those when they are few: each row then
// carries what the read over every open task gives it.
TEST_F(SnapTest, RowsReadOnlyWhereTheQueryFoundAttemptsRefsOrPathsCarryTheWholeReadsRows) {
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(File());
  // Of 24 tasks, `ended` leaves the board and 23 rows remain. Three of them, `twice`, `live` and
  // `touched`, have anything to decorate, few enough for the narrowed read.
  const std::string twice = ids[3], live = ids[7], touched = ids[11], ended = ids[20];
  ClaimAs(twice, "ses_1");
  HandOff(twice, "ses_1");
  ClaimAs(twice, "ses_2");
  ClaimAs(live, "ses_live");
  std::vector<std::string> paths;
  // Thirty distinct paths in three directories. The row shows 24, which leaves the 6 checked at
  // the end.
  for (int i = 0; i < 30; ++i) paths.push_back("src/p" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".cpp");
  Ref pr;
  pr.Kind = "pull_request";
  pr.Repo = "acme/app";
  pr.ID = "12";
  for (const std::string& task : {touched, live, ended}) {
    lease.reset();
    auto e = store->RecordTouched(Context::Background(), task, paths, {pr}, "session", now);
    ASSERT_TRUE(e) << e.error().text();
  }
  ClaimAs(ended, "ses_e");
  Finish(ended, "ses_e");

  // Flattens each attempt to one text, so that lists compare with == and a mismatch prints
  // readably.
  auto attempts = [](const TaskRow& r) {
    std::vector<std::string> out;
    for (const Attempt& a : r.Attempts)
      out.push_back(fmt::format("{} {} {} {} {}", a.N, a.Session, a.Agent, a.CheckpointPath, a.EndedAt.has_value()));
    return out;
  };
  WorkTopic t = Snap();
  ASSERT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
  std::vector<TaskRow> whole;
  // The reference rows start with nothing but an id, so whatever they hold later came from
  // decorateRows.
  for (const AgentWork& line : t.Agents)
    for (const TaskRow& r : line.Tasks) whole.emplace_back().ID = r.ID;
  ASSERT_EQ(whole.size(), 23u);
  // Pointers are taken after `whole` has its final size; adding a row later could move the
  // vector's storage and leave them dangling.
  std::vector<TaskRow*> rows;
  for (TaskRow& r : whole) rows.push_back(&r);
  // Given all 23 rows at once, this is the read over every open task that the snapshot's rows are
  // held against.
  ASSERT_TRUE(decorateRows(Context::Background(), db(), rows));
  lease.reset();
  size_t decorated = 0;
  for (const TaskRow& want : whole) {
    SCOPED_TRACE(want.ID);
    const TaskRow* got = Row(t, want.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(attempts(*got), attempts(want));
    EXPECT_EQ(got->Refs, want.Refs);
    EXPECT_EQ(got->Touched, want.Touched);
    EXPECT_EQ(got->Paths, want.Paths);
    EXPECT_EQ(got->PathsMore, want.PathsMore);
    EXPECT_EQ(got->Attempt, want.Attempt);
    EXPECT_EQ(got->LeasedTo, want.LeasedTo);
    EXPECT_EQ(got->HasCheckpoint, want.HasCheckpoint);
    EXPECT_EQ(got->IsContinuation, want.IsContinuation);
    // Counting the rows that show something keeps the comparison from passing on empty rows alone.
    if (!want.Attempts.empty() || !want.Refs.empty() || !want.Touched.empty()) ++decorated;
  }
  EXPECT_EQ(decorated, 3u);
  EXPECT_EQ(Row(t, twice)->Attempts.size(), 2u);
  EXPECT_TRUE(Row(t, twice)->IsContinuation);
  EXPECT_EQ(Row(t, touched)->PathsMore, 6);
  EXPECT_EQ(Row(t, live)->Refs.size(), 1u);
}

// A board read after one that found open tasks reads the small child
// tables whole instead of probing them row by row: every row and line then
// shows what the probes give. Enough plain rows that the child reads look
// only at the flagged tasks, so a task missed by the whole read would show
// bare; a closed task with every kind, and a question not yet answered,
// must flag nothing.
TEST_F(SnapTest, ChildTablesReadWholeShowWhatTheProbesShow) {
  for (int i = 0; i < 48; ++i) File(i % 2 ? "builder" : "other", i % 3 ? kA : kB);
  // Each named task fills a different child table, so a table left unread shows on a task of its
  // own: refsOnly has no paths, pathsOnly no refs, and `answered` no attempt.
  const std::string twice = File(), live = File(), refsOnly = File("other", kB), pathsOnly = File(),
                    answered = File("other", kB), asked = File(), ended = File();
  ClaimAs(twice, "ses_1");
  HandOff(twice, "ses_1");
  ClaimAs(twice, "ses_2");
  ClaimAs(live, "ses_live");
  Ref pr;
  pr.Kind = "pull_request";
  pr.Repo = "acme/app";
  pr.ID = "12";
  const auto touch = [&](const std::string& task, std::vector<std::string> paths, std::vector<Ref> refs) {
    lease.reset();
    auto e = store->RecordTouched(Context::Background(), task, paths, refs, "session", now);
    ASSERT_TRUE(e) << e.error().text();
  };
  touch(refsOnly, {}, {pr});
  touch(pathsOnly, {"src/a.cpp", "b.md"}, {});
  touch(ended, {"gone.md"}, {pr});
  // Writes the question and its answer straight into the table, so the task gets an answered
  // question without a claim, which would also give it an attempt.
  const auto answer = [&](const std::string& task) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, "
        "answered_via, answered_by) VALUES (?, 'Which?', 'ses_asker', ?, 'yes', ?, 'app', 'ann')",
        task, stamp(now), stamp(now + kMinute));
    ASSERT_TRUE(r) << r.error().text();
  };
  answer(answered);
  answer(ended);
  ClaimAs(asked, "ses_asked");
  Ask(asked, "ses_asked");
  ClaimAs(ended, "ses_e");
  Finish(ended, "ses_e");

  // Sets how many open tasks the board believes the last read found, which decides how the child
  // tables are read: 0 makes it probe, 1000 is enough to read all four whole.
  const auto read = [&](size_t openSeen) {
    ::kesh::work::internal::SQLiteAccess::BoardOf(*store).SetOpenSeen(openSeen);
    WorkTopic t = Snap();
    EXPECT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
    auto text = json::Encode(t);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  };
  const std::string probed = read(0);
  {
    const childTaskSets sets = readChildTaskSets(db(), 1000);
    lease.reset();
    // `whole` is a bit mask with one bit for each table: attempts, refs, paths, answered
    // questions. 15 is 0b1111, all four.
    EXPECT_EQ(sets.whole, 15u);
    // The sets are filled from the child tables without regard to task state, so `ended` is in
    // each of them. The board must drop it later. `asked` is in the first set but not in the last,
    // as its question has no answer.
    EXPECT_EQ(sets.ids[0], (std::unordered_set<std::string>{twice, live, asked, ended}));
    EXPECT_EQ(sets.ids[1], (std::unordered_set<std::string>{refsOnly, ended}));
    EXPECT_EQ(sets.ids[2], (std::unordered_set<std::string>{pathsOnly, ended}));
    EXPECT_EQ(sets.ids[3], (std::unordered_set<std::string>{answered, ended}));
  }
  EXPECT_EQ(read(1000), probed);
  // Equal texts could both lack the rows, so the probed text is checked to name them.
  for (const std::string& id : {twice, live, refsOnly, pathsOnly, asked}) EXPECT_NE(probed.find(id), std::string::npos);
  EXPECT_NE(probed.find("\"words\":\"yes\""), std::string::npos) << probed;
  EXPECT_NE(probed.find("src/a.cpp"), std::string::npos);

  // Too few open tasks seen for a table: it is probed as before.
  {
    const childTaskSets sets = readChildTaskSets(db(), 2);
    lease.reset();
    // With 2 open tasks seen, just the refs bit is set. The test wrote two refs, against five
    // attempts, three paths and three questions, so the limit falls between two rows and three.
    EXPECT_EQ(sets.whole, 0b0010u);
    EXPECT_TRUE(sets.ids[0].empty());
  }
  EXPECT_EQ(read(2), probed);

  // A child table gone: both reads fail alike.
  Elsewhere("ALTER TABLE task_paths RENAME TO task_paths_gone");
  std::vector<std::string> errors;
  for (size_t openSeen : {size_t{0}, size_t{1000}}) {
    ::kesh::work::internal::SQLiteAccess::BoardOf(*store).SetOpenSeen(openSeen);
    lease.reset();
    // Calls Snapshot directly because Snap would record the expected failure as a test failure.
    WorkTopic t;
    auto e = store->Snapshot(Context::Background(), t);
    ASSERT_FALSE(e);
    errors.push_back(e.error().text());
  }
  EXPECT_EQ(errors[0], errors[1]);
  // rfind with position 0 can match at the start alone, so this is a test for a prefix.
  EXPECT_EQ(errors[0].rfind("work: reading what the board's tasks touched: ", 0), 0u) << errors[0];
}

TEST(OpenBlockerIDs, KeepsOpenKnownTasksAndEverySteps) {
  // A task is kept only when both flags are true: T-3 falls to the second, T-9 to the first. The
  // step stays though its first flag is false. Tasks are ordered by number, so T-2 precedes T-10;
  // an id without a number, T-x, follows them, and steps come last.
  std::vector<blockerEdge> edges{{"P-2/a", "step", false, true}, {"T-10", "task", true, true},
                                 {"T-3", "task", true, false},   {"T-9", "task", false, true},
                                 {"T-x", "task", true, true},     {"T-2", "task", true, true}};
  EXPECT_EQ(openBlockerIDs(edges), (std::vector<std::string>{"T-2", "T-10", "T-x", "P-2/a"}));
  EXPECT_TRUE(openBlockerIDs({}).empty());
}

TEST_F(SnapTest, RowsCarryTheirAttempts) {
  const std::string live = File();
  const std::string back = File();
  const std::string again = File();
  const std::string once = File();
  ClaimAs(live, "ses_live");
  ClaimAs(back, "ses_back");
  HandOff(back, "ses_back");
  ClaimAs(again, "ses_1");
  HandOff(again, "ses_1");
  ClaimAs(again, "ses_2");
  ClaimAs(once, "ses_once");
  HandOff(once, "ses_once");

  WorkTopic t = Snap();
  struct want {
    std::string id;
    int64_t attempt;
    std::string leasedTo;
    bool checkpoint, continuation;
  };
  // A handoff clears the lease and leaves a checkpoint, but does not make a row a continuation:
  // `back` has one attempt and is none. `again` is one, because a second session claimed it after
  // the checkpoint.
  for (const want& c : {want{live, 1, "ses_live", false, false}, want{back, 1, "", true, false},
                        want{again, 2, "ses_2", true, true}, want{once, 1, "", true, false}}) {
    const TaskRow* r = Row(t, c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->Attempt, c.attempt) << c.id;
    EXPECT_EQ(r->Attempts.size(), static_cast<size_t>(c.attempt)) << c.id;
    EXPECT_EQ(r->LeasedTo, c.leasedTo) << c.id;
    EXPECT_EQ(r->HasCheckpoint, c.checkpoint) << c.id;
    EXPECT_EQ(r->IsContinuation, c.continuation) << c.id;
  }
  // `live` and `again` are held; `back` and `once` were handed back and count as ready.
  EXPECT_EQ(t.Agents.at(0).Active, 2);
  EXPECT_EQ(t.Agents.at(0).Ready, 2);
  // Each session's latest attempt puts it on the board, once.
  EXPECT_EQ(boardSessions(t), (std::vector<std::string>{"ses_live", "ses_back", "ses_2", "ses_once"}));
  // The size is checked before the lookups below, since operator[] on a map adds an entry for a
  // key it lacks.
  ASSERT_EQ(t.SessionClaims.size(), 4u);
  ASSERT_EQ(t.SessionClaims["ses_back"].size(), 1u);
  EXPECT_EQ(t.SessionClaims["ses_back"][0].Task, back);
  EXPECT_TRUE(t.SessionClaims["ses_back"][0].End);
  EXPECT_FALSE(t.SessionClaims["ses_live"][0].End);
  // `again` was passed from ses_1 to ses_2. The row's latest attempt is the second, so ses_1 is
  // not on the board and its claims are not read.
  EXPECT_FALSE(t.SessionClaims.contains("ses_1"));
  EXPECT_FALSE(t.SessionClaimsUnread);
}

TEST_F(SnapTest, TopicWritesItsKeysAndNotTheEnginesMembers) {
  const std::string live = File();
  ClaimAs(live, "ses_live");
  WorkTopic t = Snap();
  auto text = json::Encode(t);
  ASSERT_TRUE(text);
  for (const char* key : {"\"at\":", "\"agents\":[{\"agent\":\"builder\"", "\"active\":1", "\"ready\":0",
                          "\"queue_trend\":\"steady\"", "\"queue_summary\":", "\"tasks\":[{\"id\":\"T-1\"",
                          "\"attempt\":1", "\"leased_to\":\"ses_live\"", "\"attempts\":[", "\"flow\":"})
    EXPECT_NE(text->find(key), std::string::npos) << key << " in " << *text;
  // The search puts a quote before each name but none after, so "plans" also catches a longer key
  // that begins with it. piling_up brings its own closing quote and matches that exact key alone.
  for (const char* key : {"taken", "piling_up\"", "fact_errors", "next_flip", "plans", "session_claims", "drafts",
                          "open_blockers", "issue"})
    EXPECT_EQ(text->find(std::string("\"") + key), std::string::npos) << key << " in " << *text;
}

TEST_F(SnapTest, LinkedIssuesComeFromTheLinkAndItsCopy) {
  const std::string cached = File(), linkOnly = File(), unlinked = File();
  const Time remote = now - 2 * kHour, copy = now - kHour;
  // Both tasks get a link, numbers 7 and 8, but just number 7 gets a cached copy below. The copy
  // is an hour newer than the link's remote time, which shows which of the two the row used.
  auto r = db().Run(
      "INSERT INTO task_issue (task_id, repository_key, number, url, state, remote_updated_at, linked_at) VALUES "
      "(?, 'github.com/acme/app', 7, 'https://github.com/acme/app/issues/7', 'open', ?, ?), (?, "
      "'github.com/acme/app', 8, 'https://github.com/acme/app/issues/8', 'closed', ?, ?)",
      cached, stamp(remote), stamp(now), linkOnly, stamp(remote), stamp(now));
  ASSERT_TRUE(r) << r.error().text();
  r = db().Run(
      "INSERT INTO issue_cache (repository_key, number, state, title, updated_at, seen_at, comments) VALUES "
      "('github.com/acme/app', 7, 'open', 'Tidy', ?, ?, 3)",
      stamp(copy), stamp(now));
  ASSERT_TRUE(r) << r.error().text();
  WorkTopic t = Snap();
  const TaskRow* c = Row(t, cached);
  ASSERT_TRUE(c && c->Issue);
  // With a copy, the comments and the update time come from it. The repository is shown without
  // its host.
  EXPECT_EQ(*c->Issue, (wire::WorkIssue{"acme/app", 7, "https://github.com/acme/app/issues/7", "open", 3,
                                        copy, std::nullopt, false}));
  const TaskRow* l = Row(t, linkOnly);
  ASSERT_TRUE(l && l->Issue);
  // Without a copy, state and update time fall back to the link, and the comments stay unset
  // instead of reading as 0.
  EXPECT_EQ(l->Issue->state, "closed");
  EXPECT_FALSE(l->Issue->comments);
  EXPECT_EQ(l->Issue->updated_at, remote);
  ASSERT_TRUE(Row(t, unlinked));
  EXPECT_FALSE(Row(t, unlinked)->Issue);
  EXPECT_FALSE(c->Taken || c->FiledBy);
  EXPECT_EQ(t.Agents.at(0).Ready, 3);
}

// The board query says which lines (by the tasks' stored repository key)
// have an answered question on an open task, a read of the drafts which
// have one on a draft, and only those lines read their answered questions:
// every line shows what its own read shows, ties in the answer time and
// more answers than a line considers among them.
TEST_F(SnapTest, LinesReadTheirAnsweredQuestionsOnlyWhereThereAreSomeAndShowWhatTheirOwnReadShows) {
  std::vector<std::string> many;
  for (int i = 0; i < 6; ++i) many.push_back(File("builder", kA));
  const std::string quiet = File("builder", kB);
  // `moved` will be filed on kA but keyed to kB. `otherB` is there so that a line for the same
  // agent on kB exists to show its answer.
  const std::string moved = File("other", kA), otherB = File("other", kB);
  const std::string draft = File("tester", kA, true);
  const std::string ended = File("closer", kA);
  // A task whose stored key is another repository's: the answered reads
  // scope it by the key, not by its line.
  Elsewhere("UPDATE tasks SET repository_key = '" + RepositoryKey(kB) + "' WHERE id = '" + moved + "'");
  ClaimAs(ended, "ses_e", "closer");
  Finish(ended, "ses_e");
  int asked = 0;
  const auto answer = [&](const std::string& task, Time at) {
    // The number goes into the question's text, so questions answered at the same time can still
    // be told apart.
    ++asked;
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, "
        "answered_via, answered_by) VALUES (?, ?, 'ses_asker', ?, 'yes', ?, 'app', 'ann')",
        task, fmt::format("Question {}?", asked), stamp(at - kHour), stamp(at));
    ASSERT_TRUE(r) << r.error().text();
  };
  // 25 answers on one line, five to an answer time.
  // (Answered after every event of the fixture, so that no turn since drops them.)
  for (int i = 0; i < 25; ++i) answer(many[i % many.size()], now + kMinute * (i / 5 + 1));
  answer(moved, now + 2 * kMinute);
  answer(draft, now + 3 * kMinute);
  answer(ended, now + kMinute);
  ClaimAs(quiet, "ses_quiet", "builder", kB);
  // An open question without an answer: the line has a question to show but adds nothing to the
  // count of answers.
  Ask(quiet, "ses_quiet");

  WorkTopic t = Snap();
  ASSERT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
  std::map<std::string, size_t> answeredShown;
  for (const AgentWork& line : t.Agents) {
    SCOPED_TRACE(line.Agent + " " + line.Repository);
    // The reference: the line's questions read by themselves for the same agent and repository.
    auto own = openQuestions(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), line.Agent, line.Repository);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(line.Questions, *own);
    for (const OpenQuestion& q : line.Questions)
      if (q.Answer) ++answeredShown[line.Agent + " " + line.Repository];
  }
  lease.reset();
  // The answer on `moved` counts for kB, where its key points, not for the kA line that holds its
  // row. The closed task's answer appears nowhere.
  EXPECT_EQ(answeredShown, (std::map<std::string, size_t>{{"builder " + kA, kAnsweredConsidered},
                                                          {"other " + kB, 1},
                                                          {"tester " + kA, 1}}));
}

// The linked rows' issue facts are read apart from the board query, task
// by task when few rows are linked and over every open task's link when
// many are: either way each row shows what the board query joined to the
// link and its copy gives.
TEST_F(SnapTest, LinkedRowsShowTheIssueFactsOfTheJoinedReadWhetherFewOrManyAreLinked) {
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(File());
  lease.reset();
  // Makes this machine mac_a and its login ann, while the links below name mac_b as the filer. The
  // reference read needs this identity to work out who filed a task.
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorIdentity(Context::Background(), "mac_a", "ann", now));
  int linkedSoFar = 0;
  // Links up to a total, not a number more: linkedSoFar lives outside, so the call with 12 goes on
  // from the 2 already made.
  const auto link = [&](int upTo) {
    for (; linkedSoFar < upTo; ++linkedSoFar) {
      // Takes the even places 0 to 22, which leaves ids[23] free for the link without a number.
      const int i = linkedSoFar * 2;
      const std::string& task = ids[i];
      auto r = db().Run(
          "INSERT INTO task_issue (task_id, repository_key, number, url, state, remote_updated_at, linked_at, "
          "filer_agent, filer_mac) VALUES (?, 'github.com/acme/app', ?, ?, ?, ?, ?, ?, 'mac_b')",
          task, i + 1, fmt::format("https://github.com/acme/app/issues/{}", i + 1), i % 4 ? "open" : "closed",
          stamp(now - kHour * (i + 1)), stamp(now), i % 3 ? "scout" : "");
      ASSERT_TRUE(r) << r.error().text();
      // Every other linked task came from GitHub (no filing session), a
      // third of the copies are missing.
      if (i % 4 == 2) Elsewhere("UPDATE tasks SET created_by_session = '', filer_machine = 'mac_b' WHERE id = '" +
                                task + "'");
      // Leaves out the copies for places 4, 10, 16 and 22, so those rows have to fall back on
      // their links.
      if (i % 6 == 4) continue;
      r = db().Run(
          "INSERT INTO issue_cache (repository_key, number, state, title, updated_at, seen_at, comments, author, "
          "created_at) VALUES ('github.com/acme/app', ?, 'open', 'Tidy', ?, ?, ?, ?, ?)",
          i + 1, i % 5 ? stamp(now - kMinute * (i + 1)) : "", stamp(now), i, i % 2 ? "" : "bob",
          stamp(now - 3 * kHour));
      ASSERT_TRUE(r) << r.error().text();
    }
  };
  // A link without a number shows no issue, as before.
  auto r = db().Run(
      "INSERT INTO task_issue (task_id, repository_key, number, url, state, linked_at) VALUES (?, "
      "'github.com/acme/app', 0, '', 'open', ?)",
      ids[23], stamp(now));
  ASSERT_TRUE(r) << r.error().text();
  // Two linked rows of 24, then twelve: one for each way of reading.
  for (int linkedCount : {2, 12}) {
    SCOPED_TRACE(linkedCount);
    link(linkedCount);
    WorkTopic t = Snap();
    ASSERT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
    auto me = mirrorMeTx(db());
    ASSERT_TRUE(me) << me.error().text();
    // The left joins keep tasks without a link or a copy, so all 24 ready tasks come back and the
    // unlinked ones check that no issue is shown.
    auto st = db().Prepare(fmt::format(
        "SELECT t.id, {} FROM tasks t LEFT JOIN task_issue l ON l.task_id = t.id LEFT JOIN issue_cache c ON "
        "c.repository_key = l.repository_key AND c.number = l.number WHERE t.state = 'ready'",
        kIssueScanColumns));
    ASSERT_TRUE(st) << st.error().text();
    size_t rows = 0, issues = 0, filers = 0;
    for (;;) {
      auto more = st->Step();
      ASSERT_TRUE(more) << more.error().text();
      if (!*more) break;
      ++rows;
      const std::string id = st->Text(0);
      SCOPED_TRACE(id);
      // The issue columns start at 1, after the task's id at 0.
      const issueScan want = scanIssueColumns(*st, 1);
      const TaskRow* got = Row(t, id);
      ASSERT_TRUE(got);
      // read_at and stale are cleared on a copy, so the comparison covers what the link and its
      // cached issue give and not how recently the repository was read.
      std::optional<wire::WorkIssue> issue = got->Issue;
      if (issue) {
        issue->read_at.reset();
        issue->stale = false;
      }
      EXPECT_EQ(issue, want.issue());
      EXPECT_EQ(got->FiledBy, want.filedBy(*me));
      if (issue) ++issues;
      if (got->FiledBy) ++filers;
    }
    lease.reset();
    EXPECT_EQ(rows, 24u);
    // The link numbered 0 still yields a row in the joined read but no issue, so the count equals
    // the numbered links alone.
    EXPECT_EQ(issues, static_cast<size_t>(linkedCount));
    EXPECT_GT(filers, 0u);
  }
}

TEST_F(SnapTest, ATaskHeldOnGitHubBySomeoneElseIsTakenAndNotCountedReady) {
  const std::string mine = File(), theirs = File();
  lease.reset();
  const Context bg = Context::Background();
  // The repository is switched to github and this machine's login set to ann, so an assignee can
  // be told apart as oneself or someone else.
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(bg, now, {kA, "github", kA, "", "/src/app"}));
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorIdentity(bg, "mac_a", "ann", now));
  int64_t n = 0;
  for (const auto& [task, assignee] : {std::pair{mine, "ann"}, std::pair{theirs, "bob"}}) {
    IssueLink l;
    l.Key = kA;
    l.Number = ++n;
    l.URL = fmt::format("https://github.com/acme/app/issues/{}", n);
    l.State = "open";
    // The task is linked before the page is applied, so the cached issue arriving with number 1 or
    // 2 already has a task to meet.
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg, task, l));
    outputs::CachedIssue c;
    c.Number = n;
    c.URL = l.URL;
    c.State = "open";
    c.Title = "issue";
    c.Assignees = {assignee};
    c.UpdatedAt = now - kMinute;
    ASSERT_TRUE(store->Capabilities().mirror->ApplyIssuePage(bg, kA, {c}, now));
  }
  WorkTopic t = Snap();
  const TaskRow* held = Row(t, theirs);
  ASSERT_TRUE(held && held->Taken);
  EXPECT_EQ(held->Taken->logins, std::vector<std::string>{"bob"});
  ASSERT_TRUE(held->Issue);
  EXPECT_EQ(held->Issue->repository, "acme/app");
  EXPECT_TRUE(held->Issue->read_at);
  const TaskRow* unheld = Row(t, mine);
  ASSERT_TRUE(unheld);
  EXPECT_FALSE(unheld->Taken);
  ASSERT_EQ(t.Agents.size(), 1u);
  // The task bob holds moves from the ready count to the taken one; both tasks stay on the same
  // line.
  EXPECT_EQ(t.Agents[0].Taken, 1);
  EXPECT_EQ(t.Agents[0].Ready, 1);
  // The copy's read turns stale after 15 minutes: the board says when.
  ASSERT_TRUE(t.NextFlip);
  // An upper bound and not an equality, as some other change may come due sooner. The extra tick
  // is the first moment past the 15 minutes.
  EXPECT_LE(*t.NextFlip, now + 15 * kMinute + Duration(1));
}

// ---- failures ----

TEST_F(SnapTest, FailingDraftsReadLeavesTheBoardWhole) {
  const std::string open = File();
  const std::string draft = File("tester", kA, true);
  // The same damage to an open task ends the whole read, as the test below shows. On a draft it
  // costs the drafts: their line is gone, one fact error names the task, and open rows, plans and
  // explorations are still read.
  Elsewhere("UPDATE tasks SET created_at = 'not a time' WHERE id = '" + draft + "'");
  WorkTopic t = Snap();
  ASSERT_EQ(t.FactErrors.size(), 1u);
  EXPECT_NE(t.FactErrors[0].find("work: reading " + draft + "'s created_at"), std::string::npos) << t.FactErrors[0];
  ASSERT_EQ(t.Agents.size(), 1u);
  EXPECT_EQ(t.Agents[0].Tasks.at(0).ID, open);
  EXPECT_TRUE(t.PlansRead && t.ExplorationsRead);
}

TEST_F(SnapTest, ReadFailuresEndTheRead) {
  struct failCase {
    std::string name, sql, text;
  };
  const std::vector<failCase> cases{
      {"attempts", "ALTER TABLE attempts RENAME TO attempts_gone", "work: reading the board's attempts: "},
      {"created_at", "UPDATE tasks SET created_at = 'soon' WHERE id = 'T-1'", "work: reading T-1's created_at: "},
      {"main query", "ALTER TABLE issue_cache RENAME TO issue_cache_gone", "work: reading the work snapshot: "},
  };
  // The second case names T-1 in both its SQL and its expected text.
  ASSERT_EQ(File(), "T-1");
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.name);
    Elsewhere(c.sql);
    WorkTopic t;
    auto e = store->Snapshot(Context::Background(), t);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text().rfind(c.text, 0), 0u) << e.error().text();
    // The failure comes before the plans are read, so the flag is still false.
    EXPECT_FALSE(t.PlansRead);
    // Each damage is undone before the next case, or the earlier error could come up in place of
    // the one expected. The update needs no WHERE, as there is one task.
    Elsewhere(c.name == "attempts"     ? "ALTER TABLE attempts_gone RENAME TO attempts"
              : c.name == "main query" ? "ALTER TABLE issue_cache_gone RENAME TO issue_cache"
                                       : "UPDATE tasks SET created_at = '" + stamp(now) + "'");
  }
}

TEST_F(SnapTest, FailingPlansReadSetsOnlyPlansErr) {
  Plan("P-1", "in_motion", now);
  Step("P-1", "build", "task", 1);
  const std::string task = File();
  // The step's task is claimed and its session holds a slot, so with the plan in motion there
  // would be claims and slots to show. Their absence below then comes from the failed read.
  Run("UPDATE plan_steps SET task_id = '" + task + "' WHERE plan_id = 'P-1'");
  ClaimAs(task, "ses_a");
  lease.reset();
  auto slot = store->Capabilities().slots->ReserveSlot(Context::Background(), ReserveSlotReq{"ses_a", "builder", kA, "", "", "", 0});
  ASSERT_TRUE(slot) << slot.error().text();
  Elsewhere("ALTER TABLE plan_events RENAME TO plan_events_gone");
  WorkTopic t = Snap();
  // True although the read failed: the flag says the plans were tried, and PlansErr says how that
  // went.
  EXPECT_TRUE(t.PlansRead);
  ASSERT_TRUE(t.PlansErr);
  EXPECT_TRUE(t.Plans.empty());
  EXPECT_TRUE(t.PlanClaims.empty());
  EXPECT_FALSE(t.Slots);
  EXPECT_FALSE(t.HelperTasks);
  EXPECT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
  EXPECT_EQ(t.Agents.size(), 1u);
  EXPECT_TRUE(t.ExplorationsRead);
}

TEST_F(SnapTest, UnreadableSessionClaimsAreAFactAndFlagged) {
  const std::string live = File();
  const std::string done = File();
  ClaimAs(done, "ses_a");
  Finish(done, "ses_a");
  // Puts ses_a on the board through an open task, which is why its attempts on other tasks are
  // read too.
  ClaimAs(live, "ses_a");
  // The session's attempt on a finished task is read only for its claims.
  Elsewhere("UPDATE attempts SET started_at = 'yesterday' WHERE task_id = '" + done + "'");
  WorkTopic t = Snap();
  EXPECT_TRUE(t.SessionClaimsUnread);
  // One bad start time drops the claims of all sessions, not just its own. The flag sets this
  // apart from a board whose sessions have none.
  EXPECT_TRUE(t.SessionClaims.empty());
  ASSERT_EQ(t.FactErrors.size(), 1u);
  EXPECT_EQ(t.FactErrors[0].rfind("work: reading the board sessions' claims: ", 0), 0u) << t.FactErrors[0];
  ASSERT_TRUE(Row(t, live));
  EXPECT_EQ(Row(t, live)->LeasedTo, "ses_a");
}

// The sessions' claims are those SQLite's sort of the listed sessions'
// attempts gives: by session, then start as stored (a start without a
// fraction sorts after one with, against time order), rows of one session
// and start in the order they were written, a session named twice listed
// once, a session with no attempts or one not listed left out, and a
// session stored as a BLOB matching no text.
TEST_F(SnapTest, SessionClaimsAreThoseOfTheSortedRead) {
  const std::string t1 = File(), t2 = File(), t3 = File();
  struct row {
    const char* session;
    std::string task;
    const char* start;
    const char* end;
  };
  // ses_a has six attempts: three start at :01 with a fraction, one at :01 without, two at :02.
  // They are written out of order, so neither the written order nor the order of times gives the
  // expected list.
  const std::vector<row> rows{
      {"ses_a", t1, "2026-06-01T10:00:02.000000000Z", nullptr},
      {"ses_b", t2, "2026-06-01T10:00:01.000000000Z", "2026-06-01T11:00:00.000000000Z"},
      {"ses_a", t3, "2026-06-01T10:00:01.000000000Z", nullptr},
      {"ses_x", t1, "2026-06-01T09:00:00.000000000Z", "2026-06-01T09:30:00.000000000Z"},
      {"ses_a", t2, "2026-06-01T10:00:02.000000000Z", "2026-06-01T10:30:00.000000000Z"},
      {"ses_a", t1, "2026-06-01T10:00:01.000000000Z", "2026-06-01T10:40:00.000000000Z"},
      {"ses_a", t3, "2026-06-01T10:00:01Z", "2026-06-01T10:50:00.000000000Z"},
      {"ses_c", t3, "2026-06-01T08:00:00.000000000Z", "2026-06-01T08:30:00.000000000Z"},
      {"ses_a", t2, "2026-06-01T10:00:01.000000000Z", nullptr},
  };
  int n = 0;
  // `n` runs on across tasks, so no two attempts of one task share a number.
  for (const row& r : rows)
    Run(fmt::format("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at) VALUES ('{}', {}, '{}', "
                    "'builder', '{}', {})",
                    r.task, ++n, r.session, r.start, r.end ? fmt::format("'{}'", r.end) : "NULL"));
  Run(fmt::format("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at) VALUES ('{}', {}, "
                  "CAST('ses_b' AS BLOB), 'builder', '2026-06-01T07:00:00.000000000Z', '2026-06-01T07:30:00.000000000Z')",
                  t1, ++n));
  const std::vector<std::string> sessions{"ses_b", "ses_a", "ses_c", "ses_a", "ses_none"};
  // The read as SQLite sorts it.
  std::map<std::string, std::vector<SessionClaim>> want;
  {
    // One placeholder for each entry of `sessions`, five in all; the two lists must keep the same
    // length. The values are bound as text, which SQLite never finds equal to a BLOB.
    auto st = db().Prepare(
        "SELECT session, task_id, started_at, ended_at FROM attempts WHERE session IN (?, ?, ?, ?, ?) ORDER BY "
        "session, started_at");
    ASSERT_TRUE(st) << st.error().text();
    for (size_t i = 0; i < sessions.size(); ++i) st->Bind(static_cast<int>(i + 1), sessions[i]);
    for (;;) {
      auto more = st->Step();
      ASSERT_TRUE(more) << more.error().text();
      if (!*more) break;
      SessionClaim c{st->Text(1), unstampOrZero(st->TextView(2)), std::nullopt};
      // A NULL end stays unset, the mark of an attempt still running.
      if (!st->IsNull(3)) c.End = unstampOrZero(st->TextView(3));
      want[st->Text(0)].push_back(c);
    }
  }
  lease.reset();
  auto got = sessionClaimsOf(Context::Background(), store->core(), sessions);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
  // What the fixture is for: ties of session and start, and text order
  // against time order.
  ASSERT_EQ(want.size(), 3u);
  std::vector<std::string> tasksOfA;
  for (const SessionClaim& c : want["ses_a"]) tasksOfA.push_back(c.Task);
  // By text the three :01 starts with a fraction come first, t3, t1, t2 as written. Then follows
  // t3's "01Z", because "Z" sorts after ".", and last the two :02 starts, t1 and t2.
  EXPECT_EQ(tasksOfA, (std::vector<std::string>{t3, t1, t2, t3, t1, t2}));
  // One row and not two: the attempt stored under a BLOB of the same bytes is not this session's.
  EXPECT_EQ(want["ses_b"].size(), 1u);
}

TEST_F(SnapTest, AnEndedContextEndsTheRead) {
  File();
  lease.reset();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the result does not depend on how far a read gets before it
  // notices.
  cancel();
  WorkTopic t;
  auto e = store->Snapshot(ctx, t);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), kErrCanceled)) << e.error().text();
  EXPECT_FALSE(t.PlansRead);
}

// ---- plans beside the board ----

TEST_F(SnapTest, SlotsAreReadOnlyWhileAPlanIsInMotion) {
  Plan("P-1", "draft");
  const std::string task = File();
  ClaimAs(task, "ses_a");
  lease.reset();
  auto slot = store->Capabilities().slots->ReserveSlot(Context::Background(), ReserveSlotReq{"ses_a", "builder", kA, "", "", "", 0});
  ASSERT_TRUE(slot) << slot.error().text();
  WorkTopic t = Snap();
  // The draft plan is listed and a slot is held, yet no slots are shown: having a plan is not
  // enough, one has to be in motion.
  EXPECT_EQ(t.Plans.size(), 1u);
  EXPECT_FALSE(t.Slots);
  EXPECT_FALSE(t.HelperTasks);

  Run("UPDATE plans SET state = 'in_motion', started_at = '" + stamp(now) + "' WHERE id = 'P-1'");
  t = Snap();
  ASSERT_TRUE(t.Slots);
  EXPECT_EQ(t.Slots->Held.size(), 1u);
  EXPECT_TRUE(t.HelperTasks);
}

TEST_F(SnapTest, PlanClaimsNameTheSessionsOfEveryTaskStep) {
  Plan("P-1", "in_motion", now);
  Plan("P-2", "stopped", now, now);
  Step("P-1", "build", "task", 1);
  Step("P-1", "old", "task", 2);
  Step("P-1", "gate", "gate", 3);
  Step("P-2", "ship", "task", 1);
  const std::string build = File(), old = File(), gate = File(), ship = File();
  // The step keys differ across both plans, so the key alone picks the row.
  Run("UPDATE plan_steps SET task_id = '" + build + "' WHERE key = 'build'");
  Run("UPDATE plan_steps SET task_id = '" + old + "', removed_at = '" + stamp(now) + "' WHERE key = 'old'");
  Run("UPDATE plan_steps SET task_id = '" + gate + "' WHERE key = 'gate'");
  Run("UPDATE plan_steps SET task_id = '" + ship + "' WHERE key = 'ship'");
  ClaimAs(build, "ses_b");
  HandOff(build, "ses_b");
  ClaimAs(build, "ses_a");
  ClaimAs(old, "ses_c");
  ClaimAs(gate, "ses_g");

  WorkTopic t = Snap();
  ASSERT_EQ(t.Plans.size(), 2u);
  // The removed step `old` still gives its session ses_c. `gate` gives none, because its step is
  // not of kind task, and P-2 has no entry, as nobody claimed its task. Names are sorted, so ses_a
  // precedes ses_b though it claimed later.
  EXPECT_EQ(t.PlanClaims, (std::map<std::string, std::vector<std::string>>{{"P-1", {"ses_a", "ses_b", "ses_c"}}}));
  EXPECT_FALSE(t.PlanClaimsErr);

  std::map<std::string, std::vector<std::string>> none;
  // An empty list of plans must succeed and leave the map alone.
  EXPECT_TRUE(store->Capabilities().plans->PlanClaimSessions(Context::Background(), {}, none));
  EXPECT_TRUE(none.empty());
}

TEST_F(SnapTest, EveryPlanIsDerivedOnceAReadHoweverManyStepsNameIt) {
  Plan("P-1", "in_motion", now);
  Step("P-1", "build", "task", 1);
  Step("P-1", "test", "task", 2);
  const std::string first = File();
  // Three tasks wait on P-1 through four step edges. Each is also blocked by `first`, which stays
  // open.
  for (const std::vector<std::string>& steps :
       std::vector<std::vector<std::string>>{{"P-1/build"}, {"P-1/test"}, {"P-1/build", "P-1/test"}}) {
    const std::string task = File("builder", kA, false, {first});
    for (const std::string& step : steps) WaitOnStep(task, step);
  }
  lease.reset();
  deriveMemo memo;
  WorkTopic t;
  // Goes to the board itself to pass in the memo, whose counters show how often a plan was
  // derived. One derivation must serve both the blockers and the plan list; the hits prove it was
  // asked for again.
  auto e = ::kesh::work::internal::SQLiteAccess::BoardOf(*store).Snapshot(Context::Background(), memo, t);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(memo.derivations, 1);
  EXPECT_GE(memo.hits, 1);
  EXPECT_EQ(t.Agents.at(0).Blocked, 3);
  ASSERT_EQ(t.Plans.size(), 1u);
}

// ---- the next flip ----

TEST_F(SnapTest, NextFlipIsWhenTheOldestReadyTurnsADayOrAFlowEventLeaves) {
  const Time t0 = now;
  for (int i = 0; i < 3; ++i) {
    File();
    now += kHour;
  }
  // The tasks were filed at t0, one hour later and two hours later. An hour remains until the
  // oldest is 24 hours old.
  now = t0 + 23 * kHour;
  WorkTopic t = Snap();
  ASSERT_TRUE(t.NextFlip);
  EXPECT_EQ(*t.NextFlip, t0 + 24 * kHour);

  // An event about to leave the week's window comes sooner.
  const Time old = now - 7 * 24 * kHour + 30 * kMinute;
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(old) +
      "', 'task_created', 'T-1', 'a', '{}')");
  t = Snap();
  ASSERT_TRUE(t.NextFlip);
  // One tick past seven days: at exactly seven days the event still counts, so the board has not
  // changed yet.
  EXPECT_EQ(*t.NextFlip, old + 7 * 24 * kHour + Duration(1));
}

// A board read writes over the blocks the last read let go (its rows, its
// table of the board's tasks): after a bigger board, a smaller one and then
// a far bigger one, each reads as a store opened afresh reads it. The week's
// flow names the ended tasks, which the table must no longer hold.
TEST_F(SnapTest, BoardsReadOverTheLastReadsBlocksReadAsAFreshStoreReadsThem) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(File(i % 3 ? "builder" : "other", i % 2 ? kA : kB));
  // Returns the number of rows with the encoded board, so one comparison covers both. The clock
  // stands still between reads, which lets the texts match exactly.
  const auto text = [&] {
    WorkTopic t = Snap();
    EXPECT_TRUE(t.FactErrors.empty()) << t.FactErrors[0];
    size_t n = 0;
    for (const AgentWork& a : t.Agents) n += a.Tasks.size();
    auto j = json::Encode(t);
    EXPECT_TRUE(j);
    return std::pair(n, j ? *j : std::string());
  };
  // Reopening gives a store that has read no board before, the reference for a read made over used
  // blocks.
  const auto fresh = [&] {
    Reopen();
    return text();
  };
  // This first read of 60 rows is needed for more than its count: it leaves the blocks that the
  // read of 15 writes over.
  EXPECT_EQ(text().first, 60u);
  for (int i = 0; i < 45; ++i) {
    const bool other = i % 3 == 0;
    ClaimAs(ids[i], "ses_" + std::to_string(i), other ? "other" : "builder", i % 2 ? kA : kB);
    Finish(ids[i], "ses_" + std::to_string(i));
  }
  const auto smaller = text();
  EXPECT_EQ(smaller.first, 15u);
  EXPECT_EQ(smaller, fresh());
  // The closing quote in the search keeps T-1 from matching T-10. Ended tasks may still be named
  // elsewhere in the text, as in the flow, so just the row form of the id is ruled out.
  for (const std::string& id : std::vector<std::string>(ids.begin(), ids.begin() + 45))
    EXPECT_EQ(smaller.second.find("\"id\":\"" + id + "\""), std::string::npos) << id;
  for (int i = 0; i < 300; ++i) File(i % 2 ? "builder" : "third", kA);
  text();  // over the fresh store's blocks, made for 15
  // Taken over blocks that have already grown to 315 rows, 15 left and 300 new, while the read
  // just before had to outgrow those made for 15.
  const auto bigger = text();
  EXPECT_EQ(bigger.first, 315u);
  EXPECT_EQ(bigger, fresh());
}

// ---- concurrency ----

TEST_F(SnapTest, SnapshotsNeverFailWhileAnotherProcessWrites) {
  File();
  const std::string path = dir.Sub("work.db");
  const std::string stop = dir.Sub("reader-done");
  lease.reset();
  // Closed before the fork, because SQLite connections must not be carried into a child process.
  // Each child opens its own.
  store.reset();
  const Time at = now;
  // The reader says on this pipe that its store is open (or not) before the
  // writer starts its churn: the churn is what the snapshots meet, and an
  // open's few writes are not left to win the write lock against a loop of
  // commits through SQLite's sleeping busy handler.
  int opened[2];
  ASSERT_EQ(::pipe(opened), 0);
  // Child 0 writes and child 1 reads. The returned numbers are their exit codes: 10 for a failed
  // open, 20 for bad snapshots, 30 to 32 for a failed create, claim or complete.
  auto codes = kesh::testing::RunForked(2, [&](int i) -> int {
    Options o;
    o.Now = [at] { return at; };
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    auto s = SQLite::Open(path, std::move(o));
    if (i == 1) {
      // A byte goes out whether or not the open worked, as the writer waits for one before it does
      // anything.
      const char said = s ? 'o' : 'f';
      (void)!::write(opened[1], &said, 1);
    }
    if (!s) {
      // A child cannot add to the parent's test results, so it leaves the error in a file that the
      // parent reads at the end.
      std::ofstream(path + ".open-failed-" + std::to_string(i)) << s.error().text();
      return 10;
    }
    if (i == 0) {
      char said = 0;
      // A signal can interrupt the read before a byte arrives; that is tried again and not taken
      // as an answer.
      while (::read(opened[0], &said, 1) < 0 && errno == EINTR) {
      }
      if (said != 'o') return 0;  // the reader says why itself
    }
    if (i == 1) {
      int bad = 0;
      for (int n = 0; n < 50; ++n) {
        WorkTopic t;
        auto e = (*s)->Snapshot(Context::Background(), t);
        // An error tucked into the topic counts as well as a failed call: a snapshot is good only
        // if plans and explorations were read and it encodes.
        if (!e || !t.PlansRead || !t.ExplorationsRead || !json::Encode(t)) ++bad;
      }
      // Written even after bad snapshots, so the writer stops as soon as the reader is through.
      // The limit of 2000 rounds ends it if the file never appears.
      std::ofstream(stop) << "done";
      return bad == 0 ? 0 : 20;
    }
    for (int n = 0; n < 2000 && !std::filesystem::exists(stop); ++n) {
      Draft d;
      d.Title = "Churn " + std::to_string(n);
      d.Summary = "Keeps the file busy.";
      d.Assignment = "builder";
      d.Repository = kA;
      d.BySession = "ses_w";
      d.Instruction = "file it";
      d.IdempotencyKey = "churn-" + std::to_string(n);
      auto task = (*s)->Create(Context::Background(), d);
      if (!task) return 30;
      ClaimReq c;
      c.Task = task->ID;
      c.Repository = kA;
      c.Session = "ses_w";
      c.Agent = "builder";
      c.Capacity = "available";
      if (!(*s)->Claim(Context::Background(), c)) return 31;
      if (!(*s)->Complete(Context::Background(), CompleteReq{task->ID, "ses_w", {}, "done", {}})) return 32;
    }
    return 0;
  });
  ::close(opened[0]);
  ::close(opened[1]);
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  for (int i = 0; i < 2; ++i) {
    // The file exists only if that child could not open its store, so a stream that opens is
    // itself the sign of failure.
    std::ifstream failed(path + ".open-failed-" + std::to_string(i));
    if (failed) ADD_FAILURE() << "child " << i << " could not open the store: " << failed.rdbuf();
  }
}

}  // namespace
}  // namespace snapshot_tests
}  // namespace kesh::work
