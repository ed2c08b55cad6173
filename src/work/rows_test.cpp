/*
 * Tests the functions that read and write single rows of tasks, events, attempts, questions and
 * findings. Rows are seeded through one leased connection to a temporary SQLite file, and that
 * connection is passed straight to the function under test. Two kinds of outcome are kept apart
 * throughout: something absent gives an empty value or a not-found error, while a stored value
 * that cannot be parsed gives an error naming the column. Such errors are compared by their
 * prefix, as the rest is the underlying cause.
 */
#include "work/core/task_io.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

// Seeds carry this time, so a later updated_at proves that a writer touched the row.
Time T0() { return FromCivil(2026, 5, 1, 9, 0); }

// Opens a fresh store for each test and keeps one connection leased for its whole length, since
// the functions under test take the connection as an argument.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // Log lines are collected so a test can count them, and only the session named by capped is
    // reported as observed at its limit.
    o.Logf = [this](std::string_view line) { warnings.emplace_back(line); };
    o.ObservedCapped = [this](std::string_view s) { return s == capped; };
    auto s = SQLite::Open(dir.Sub("work.db"), o);
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    auto c = store->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    lease.emplace(std::move(*c));
    // Lines logged while the store was opened are dropped, so a test sees only the warnings it
    // caused.
    warnings.clear();
  }
  store::Db& db() { return **lease; }
  void AddTask(const std::string& id, const std::string& state = "ready",
               const std::string& reserved = "") {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, reserved_for) VALUES (?, 'title', 'ada', 'me', ?, 's0', ?, ?, ?)",
        id, state, stamp(T0()), stamp(T0()), reserved);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Block(const std::string& task, const std::string& by, const std::string& kind = "task") {
    // A missing blocker task is allowed here: the reader must cope with old files.
    ASSERT_TRUE(db().Exec("PRAGMA foreign_keys = OFF"));
    auto r = db().Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, ?)",
                      task, by, kind);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(db().Exec("PRAGMA foreign_keys = ON"));
  }
  // Reads the first column of the first row. A query without a row fails an expectation, so it is
  // not confused with an empty text.
  std::string Col(const std::string& sql) {
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st);
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return st->Text(0);
  }

  // Members are destroyed in reverse order: the lease goes back before the store closes, and the
  // store closes before its directory object goes.
  kesh::testing::TempDir dir;
  std::unique_ptr<SQLite> store;
  std::optional<store::Pool::Lease> lease;
  std::vector<std::string> warnings;
  std::string capped = "capped-session";
};

TEST_F(Rows, LoadTaskListsBlockersInTheirOrders) {
  for (const char* id : {"T-1", "T-2", "T-10"}) AddTask(id);
  AddTask("T-3", "completed");
  Block("T-1", "T-10");
  Block("T-1", "T-2");
  Block("T-1", "T-3");
  Block("T-1", "T-99");  // no such task
  Block("T-1", "P-1/a-step", "step");
  // T-1 is marked as drafted from plan P-4, which is in motion, and that is what turns
  // StepInMotion on. The summary is set to NULL in the same update to show that it reads back as
  // an empty string.
  ASSERT_TRUE(db().Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) "
                       "VALUES ('P-4', 'p', 'in_motion', 'r', 'x', 'x')"));
  ASSERT_TRUE(db().Run("UPDATE tasks SET drafted_from = 'P-4/key', summary = NULL WHERE id = 'T-1'"));

  auto t = loadTask(store->core(), db(), "T-1");
  ASSERT_TRUE(t) << t.error().text();
  // Task ids are ordered by number, so T-10 comes after T-3, and T-99 is left out because no such
  // task exists. The open list also drops the completed T-3 and adds the step at its end.
  EXPECT_EQ(t->BlockedBy, (std::vector<std::string>{"T-2", "T-3", "T-10"}));
  EXPECT_EQ(t->OpenBlockers, (std::vector<std::string>{"T-2", "T-10", "P-1/a-step"}));
  EXPECT_EQ(t->BlockedBySteps, (std::vector<std::string>{"P-1/a-step"}));
  EXPECT_TRUE(t->StepInMotion);
  EXPECT_EQ(t->Summary, "");
  EXPECT_EQ(t->CreatedAt, T0());
  // Plan P-1 was never inserted, so its step cannot be looked up. It is counted as open, which
  // keeps the task waiting, and a single warning tells of it.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "kesh: the step blocker \"P-1/a-step\" names no step this store holds, so it is read as open");

  auto other = loadTask(store->core(), db(), "T-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->StepInMotion);
  EXPECT_TRUE(other->BlockedBy.empty());

  auto missing = loadTask(store->core(), db(), "T-404");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().text(), "no such task: T-404");

  // A time that cannot be parsed has to fail the load and name the task and column, not come back
  // as a zero time.
  ASSERT_TRUE(db().Run("UPDATE tasks SET created_at = 'soon' WHERE id = 'T-2'"));
  auto bad = loadTask(store->core(), db(), "T-2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("work: reading T-2's created_at: ", 0), 0u);

  auto graph = blockEdges(db());
  ASSERT_TRUE(graph);
  // The edges are taken from the rows as they stand: five for T-1, with the missing T-99, the
  // completed T-3 and the step included.
  EXPECT_EQ((*graph)["T-1"].size(), 5u);
}

TEST_F(Rows, StateAndHoldWriters) {
  AddTask("T-1", "ready", "s1");
  AddTask("T-2", "ready", "s1");
  Time later = T0() + kHour;
  // Setting ready on a ready task keeps the hold for s1; moving it to blocked clears the hold in
  // the same write and advances updated_at.
  ASSERT_TRUE(setState(db(), "T-1", "ready", later));
  EXPECT_EQ(Col("SELECT reserved_for FROM tasks WHERE id = 'T-1'"), "s1");
  ASSERT_TRUE(setState(db(), "T-1", "blocked", later));
  EXPECT_EQ(Col("SELECT reserved_for FROM tasks WHERE id = 'T-1'"), "");
  EXPECT_EQ(Col("SELECT updated_at FROM tasks WHERE id = 'T-1'"), stamp(later));

  // Clearing works only for the session that holds the task. For s2 it reports false without an
  // error, and updated_at stays at its seed, so nothing was written.
  auto other = clearHold(db(), "T-2", "s2", later);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(Col("SELECT reserved_for || '|' || updated_at FROM tasks WHERE id = 'T-2'"),
            "s1|" + stamp(T0()));
  auto mine = clearHold(db(), "T-2", "s1", later);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(*mine);
  EXPECT_EQ(Col("SELECT reserved_for FROM tasks WHERE id = 'T-2'"), "");

  ASSERT_TRUE(setHold(db(), "T-2", "s3", later));
  ASSERT_TRUE(setState(db(), "T-2", "active", later));
  // The task is active by now, so clearing reports false even for s3, the session the hold was set
  // for.
  auto not_ready = clearHold(db(), "T-2", "s3", later);
  ASSERT_TRUE(not_ready);
  EXPECT_FALSE(*not_ready);

  auto refused = setState(db(), "T-2", "nonsense", later);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("work: moving T-2 to nonsense: ", 0), 0u);
}

TEST_F(Rows, EventsAndNotes) {
  AddTask("T-1");
  // The actor is stored exactly as passed, blanks included, and an event without fields gets "{}"
  // as its data.
  ASSERT_TRUE(appendEvent(db(), T0(), "filed", "T-1", " s1 "));
  ASSERT_TRUE(appendEvent(db(), T0(), "unblocked", "T-1", "T-2",
                          {{"sentence", json::Raw{R"("T-2 ended.")"}}}));
  EXPECT_EQ(Col("SELECT actor || data FROM events WHERE kind = 'filed'"), " s1 {}");
  auto note = unblockNote(db(), "T-1");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "T-2 ended.");
  // The newest unblocked event decides. It has no sentence, so the note becomes empty instead of
  // falling back to the older "T-2 ended."
  ASSERT_TRUE(appendEvent(db(), T0(), "unblocked", "T-1", "T-3", {}));
  EXPECT_EQ(*unblockNote(db(), "T-1"), "");

  // Writes heartbeats for attempts 1, 2 and 1, at one, two and one minute past the base. Attempt 2
  // has the latest time, so getting one minute back for attempt 1 shows that the attempt number is
  // part of the filter.
  for (int n : {1, 2, 1})
    ASSERT_TRUE(appendEvent(db(), T0() + n * kMinute, "heartbeat", "T-1", "s1",
                            {{"attempt", json::Raw{std::to_string(n)}}}));
  auto hb = lastHeartbeat(db(), "T-1", "s1", 1);
  ASSERT_TRUE(hb);
  ASSERT_TRUE(*hb);
  EXPECT_EQ(**hb, T0() + kMinute);
  EXPECT_FALSE(*lastHeartbeat(db(), "T-1", "s9", 1));

  ASSERT_TRUE(db().Run("INSERT INTO plans (id, title, repository, created_at, updated_at) "
                       "VALUES ('P-1', 'p', 'r', 'x', 'x')"));
  // Unlike appendEvent above, this writer replaces a blank actor with a fixed phrase. It also sets
  // the plan's updated_at, which was seeded as "x".
  ASSERT_TRUE(appendRecordEvent(db(), kPlanEvents, T0(), "P-1", "started", "  "));
  EXPECT_EQ(Col("SELECT actor FROM plan_events"), "an unbound session");
  EXPECT_EQ(Col("SELECT updated_at FROM plans"), stamp(T0()));
}

TEST_F(Rows, SessionRoom) {
  AddTask("T-1");
  ASSERT_TRUE(appendEvent(db(), T0(), "claimed", "T-1", "s1",
                          {{"capacity", json::Raw{R"("draining")"}}}));
  // The capped session says it has room, which contradicts what ObservedCapped reports; the last
  // case shows which of them wins.
  ASSERT_TRUE(appendEvent(db(), T0(), "heartbeat", "T-1", capped,
                          {{"capacity", json::Raw{R"("available")"}}}));
  // Data that is not JSON must not break the reading: s2 is treated as having stated nothing and
  // counts as available.
  ASSERT_TRUE(db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'heartbeat', "
                       "'T-1', 's2', 'not json')",
                       stamp(T0())));
  // The recorded and the stated capacity are weighed and the tighter one wins: s1 recorded
  // draining, so stating available changes nothing, while stating exhausted does. Without a
  // session only the stated word counts. For the capped session the result is exhausted, yet the
  // stated "available" is kept beside it and the flag is true.
  struct Case {
    const char* session;
    const char* stated;
    room want;
  } cases[] = {
      {"s1", "available", {"draining", "draining", false}},
      {"s1", "exhausted", {"exhausted", "exhausted", false}},
      {"s1", "", {"draining", "draining", false}},
      {"s2", "", {"available", "", false}},
      {"", "draining", {"draining", "draining", false}},
      {"capped-session", "available", {"exhausted", "available", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + "/" + c.stated);
    auto r = sessionRoom(store->core(), db(), c.session, c.stated);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(Rows, AttemptsAndCheckpoints) {
  AddTask("T-1");
  // Attempt 1 is finished and has a checkpoint; attempt 2 is live, under another session, with a
  // blank one. The readers below differ in which of the two they must pick.
  ASSERT_TRUE(db().Run(
      "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, "
      "outcome, checkpoint_path, checkpoint_branch, checkpoint_sha, note) VALUES "
      "('T-1', 1, 's1', 'ada', ?, NULL, ?, 'handed_off', '/w1', 'b1', 'c1', 'first'), "
      "('T-1', 2, 's2', 'ada', ?, ?, NULL, NULL, '', '', '', '')",
      stamp(T0()), stamp(T0() + kMinute), stamp(T0() + kHour), stamp(T0() + 2 * kHour)));
  auto live = activeAttempt(db(), "T-1");
  ASSERT_TRUE(live && *live) << (live ? "" : live.error().text());
  EXPECT_EQ((*live)->N, 2);
  EXPECT_TRUE((*live)->Live());
  EXPECT_FALSE((*live)->KeptAt);
  EXPECT_EQ((*lastAttemptOf(db(), "T-1", "s1"))->N, 1);
  EXPECT_EQ((*lastAttempt(db(), "T-1"))->N, 2);
  // An attempt that does not exist is an empty value inside a successful result, not an error.
  EXPECT_FALSE(*attempt(db(), "T-1", 3));
  EXPECT_FALSE(*activeAttempt(db(), "T-2"));

  // Attempt 2 is newer but has no checkpoint path, so the search goes back to attempt 1.
  auto cp = latestCheckpoint(db(), "T-1");
  ASSERT_TRUE(cp);
  EXPECT_EQ(*cp, (Checkpoint{"/w1", "b1", "c1"}));

  // Branch and commit without a path do not replace the recorded checkpoint.
  Attempt first = **attempt(db(), "T-1", 1);
  ASSERT_TRUE(endAttempt(db(), first, "failed", T0() + kHour, {"", "b9", "c9"}, ""));
  auto again = *attempt(db(), "T-1", 1);
  EXPECT_EQ(again->CheckpointBranch, "b1");
  // The note passed was blank, and a blank note leaves the stored one in place, while the outcome
  // is replaced.
  EXPECT_EQ(again->Note, "first");
  EXPECT_EQ(again->Outcome, "failed");

  Attempt second = **live;
  // With a path given, the three checkpoint fields are replaced as a set, so the blank commit is
  // stored as blank. Ending the attempt also removes its lease.
  ASSERT_TRUE(endAttempt(db(), second, "completed", T0() + 3 * kHour, {"/w2", "b2", ""}, "done"));
  auto closed = *attempt(db(), "T-1", 2);
  EXPECT_FALSE(closed->LeaseExpiresAt);
  EXPECT_EQ(closed->EndedAt, T0() + 3 * kHour);
  EXPECT_EQ(closed->Note, "done");
  EXPECT_EQ(*latestCheckpoint(db(), "T-1"), (Checkpoint{"/w2", "b2", ""}));

  ASSERT_TRUE(db().Run("UPDATE attempts SET kept_at = 'later' WHERE n = 1"));
  auto bad = attempt(db(), "T-1", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("work: reading an attempt's kept_at: ", 0), 0u);
}

TEST_F(Rows, QuestionsReadBack) {
  AddTask("T-1");
  // This question leaves its kind and its satisfied_by columns blank; it must read back as kind
  // "words", with no SatisfiedBy and no answer.
  ASSERT_TRUE(db().Run(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
      "recommended, satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) "
      "VALUES ('T-1', 'Which?', 's1', ?, '', '', '', '', '', '', '')",
      stamp(T0())));
  // This one was answered by an event: the answer text is blank and the choice is held as option
  // ids. Said turns the id "a" into its label "A".
  ASSERT_TRUE(db().Run(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
      "answer, answered_at, answered_via, answer_options, satisfied_by_url, satisfied_by_repo, "
      "satisfied_by_number, satisfied_by_state, event_at, event_sha, told_at) "
      "VALUES ('T-1', 'Merged?', 's1', ?, 'one_of', '[{\"id\":\"a\",\"label\":\"A\"}]', '', ?, "
      "'event', '[\"a\"]', 'https://github.com/o/n/pull/4', 'o/n', '4', 'merged', ?, 'abc', '')",
      stamp(T0()), stamp(T0() + kHour), stamp(T0() + kHour)));
  // The table starts empty, so the two inserts received the ids 1 and 2, which the rest of the
  // test relies on.
  auto first = request(db(), 1);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Kind, "words");
  EXPECT_FALSE(first->SatisfiedBy);
  EXPECT_FALSE(first->Answered());

  auto q = latestAnsweredQuestion(db(), "T-1");
  ASSERT_TRUE(q && *q) << (q ? "" : q.error().text());
  EXPECT_EQ((*q)->ID, 2);
  ASSERT_TRUE((*q)->SatisfiedBy);
  EXPECT_EQ((*q)->SatisfiedBy->Number, "4");
  ASSERT_TRUE((*q)->Event);
  EXPECT_EQ((*q)->Event->At, T0() + kHour);
  EXPECT_EQ((*q)->Event->SHA, "abc");
  EXPECT_EQ((*q)->ChosenOptions, (std::vector<std::string>{"a"}));
  // An empty told_at reads as the zero time and is not a parse error.
  EXPECT_TRUE(IsZero((*q)->ToldAt));
  EXPECT_EQ(Said(**q), "A");

  // The select list comes from kRequestColumns because scanRequest expects its columns in that
  // order.
  auto all = queryAll<HumanRequest>(
      db(), scanRequest, "SELECT " + std::string(kRequestColumns) + " FROM human_requests ORDER BY id");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto missing = request(db(), 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("work: reading question 9: ", 0), 0u);

  // Options cut off in the middle of their JSON fail the whole read, so a question is not returned
  // with its choices missing.
  ASSERT_TRUE(db().Run("UPDATE human_requests SET options = '{' WHERE id = 2"));
  auto bad = request(db(), 2);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("work: reading a question's options: "), std::string::npos);
}

TEST_F(Rows, FindingsTally) {
  AddTask("T-1");
  // A task without findings has no tally at all, which differs from a tally of zero.
  EXPECT_FALSE(*findingsTally(db(), "T-1"));
  // NULLIF turns the empty string into NULL, so two of the three findings are done and the tally
  // is {2, 3}. The addendum of kind "fold" that follows must not raise the total.
  for (const char* done : {"x", "", "y"})
    ASSERT_TRUE(db().Run("INSERT INTO task_addenda (task_id, kind, title, at, done_at) "
                         "VALUES ('T-1', 'finding', 't', 'x', NULLIF(?, ''))",
                         done));
  ASSERT_TRUE(db().Run("INSERT INTO task_addenda (task_id, kind, title, at) VALUES ('T-1', 'fold', 't', 'x')"));
  auto t = findingsTally(db(), "T-1");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, (FindingsTally{2, 3}));
  // A file without the addenda table reads like a task without findings, not as an error.
  ASSERT_TRUE(db().Exec("DROP TABLE task_addenda"));
  EXPECT_FALSE(*findingsTally(db(), "T-1"));
}

TEST(RowHelpers, DedupePrefixedUniqueAndBlockerOrder) {
  // Entries are trimmed before they are compared, so " a" and "a" become one; blanks are dropped
  // and the first occurrence keeps its place.
  EXPECT_EQ(dedupe({" a", "a", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(prefixed(" id, task_id ,kind", "h."), "h.id,h.task_id,h.kind");
  Error unique(Code::kAlreadyExists, "constraint failed: UNIQUE constraint failed: tasks.id");
  Error other(Code::kInternal, "disk I/O error");
  EXPECT_TRUE(isUnique(&unique));
  EXPECT_FALSE(isUnique(&other));
  // A null error is accepted and means that no uniqueness rule was broken.
  EXPECT_FALSE(isUnique(nullptr));

  // Tasks sort before steps, and T-9, whose kind is blank, counts as a task. Tasks go by number,
  // so T-9 precedes T-10; steps go by plain text, so "P-10/a" precedes "P-2/b".
  std::vector<Blocker> b = {{"P-2/b", "", "step", "", false}, {"T-10", "", "task", "", false},
                            {"P-10/a", "", "step", "", false}, {"T-9", "", "", "", false}};
  sortBlockers(b);
  std::vector<std::string> ids;
  for (const Blocker& x : b) ids.push_back(x.Task);
  EXPECT_EQ(ids, (std::vector<std::string>{"T-9", "T-10", "P-10/a", "P-2/b"}));
}

}  // namespace
}  // namespace kesh::work
