/*
 * Checks what happens to a task when its linked GitHub issue is closed, and what a worker may
 * still say afterwards. The tests file a task, link it to an issue, usually claim it, and then
 * apply an issue state change, reading the results back with SQL from the task, attempt, event,
 * link and outbox tables. One shared rule is tested throughout: the newest ending event decides
 * whether a task counts as closed on GitHub, and that recorded fact supplies both the refusal
 * sentence and the decision to accept a late word. The clock is the fixture's now, which tests
 * move by hand and put back when they loop.
 */
#include "work/mirror/issue_ended.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "testing/scoped_env.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"
#include "work/core/verdicts.h"

namespace kesh::work::issue_ended_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const std::string kEndedShop = "remote:github.com/acme/ended-shop";

// The clock words are the machine's own zone.
class EndedTest : public testdata::StoreFixture {
 public:
  // The zone is fixed because notes and refusals print local clock times such as 14:05. tz_ is
  // already built when the body runs, so tzset() picks up the new TZ value.
  EndedTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)), tz_("TZ", "Europe/Berlin") { ::tzset(); }
  ~EndedTest() override { ::tzset(); }

  // 14:05 on the machine's clock on the fixture's day.
  Time LocalAt(int h, int m) {
    // Treats h:m as UTC first, then takes off the zone's offset. LocalAt(14, 5) starts as 14:05
    // UTC and loses the two hours of Berlin summer time, giving 12:05 UTC, which prints locally as
    // 14:05.
    const Time utc = FromCivil(2026, 6, 3, h, m);
    return utc - std::chrono::seconds(LocalOffset(utc));
  }
  void Mirror() {
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(bg(), now, {kEndedShop, "github", kEndedShop, "", "/src/x"}));
  }
  // Files the task under the same repository that Link and End use as the issue key, so the three
  // helpers always speak of one project. The returned id is what the other helpers take.
  std::string File(const std::string& key, const std::vector<std::string>& blocked_by = {}) {
    return FileFor(key, kEndedShop, blocked_by);
  }
  void Link(const std::string& task, int64_t number) {
    lease.reset();
    IssueLink l;
    l.Key = kEndedShop;
    l.Number = number;
    l.URL = fmt::format("https://github.com/acme/ended-shop/issues/{}", number);
    l.State = "open";
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg(), task, l));
  }
  // Fails with the store's own error text if the claim is refused, for example because a test left
  // the task blocked. The session given here is the holder that later events name.
  void Claim(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kEndedShop;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto got = store->Claim(bg(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  // Returns the status rather than asserting on it, since some tests expect the ending to fail.
  // The key is filled in here, so callers give just the number and the facts of the close.
  Status End(const std::string& task, IssueStateChange c) {
    lease.reset();
    c.Key = kEndedShop;
    return store->Capabilities().mirror->EndByIssue(bg(), task, c);
  }
  // Flattens a query to one string: columns are separated by "|" and rows by ",". No rows give an
  // empty string, which is how tests state that nothing was written.
  std::string Row(const std::string& sql) { return Join(testdata::Column(db(), sql), ","); }
  std::string Attempt1(const std::string& task) {
    return Row(fmt::format("SELECT outcome, note FROM attempts WHERE task_id = '{}' AND n = 1", task));
  }
  std::string State(const std::string& task) {
    return Row(fmt::format("SELECT state FROM tasks WHERE id = '{}'", task));
  }
  // Reads the newest completed or failed event, kind first, then the asked keys in the order
  // given. A key missing from the JSON shows as "-", so "holder,attempt" can give
  // "completed|ses_S|1" or "completed|-|-". SQLite extracts a JSON true as 1.
  std::string EndData(const std::string& task, const std::string& keys) {
    std::vector<std::string> cols;
    for (const std::string& k : Split(keys, ","))
      cols.push_back(fmt::format("coalesce(json_extract(data, '$.{}'), '-')", k));
    return Row(fmt::format("SELECT kind, {} FROM events WHERE task_id = '{}' AND kind IN ('completed', 'failed') "
                           "ORDER BY id DESC LIMIT 1",
                           Join(cols, ", "), task));
  }
  // The sync time is reduced to 1 or 0, so tests can tell whether the link was touched without
  // knowing the moment. An untouched link to issue 8 reads "8|open|||0".
  std::string LinkRow(const std::string& task) {
    return Row(fmt::format(
        "SELECT number, state, state_reason, remote_updated_at, last_synced_at != '' FROM task_issue WHERE task_id "
        "= '{}'",
        task));
  }
  // Counts all queued rows for the task, whatever their op, so a before-and-after comparison
  // catches any extra one.
  int64_t Outbox(const std::string& task) {
    return Count(fmt::format("SELECT COUNT(*) FROM issue_outbox WHERE task_id = '{}'", task));
  }

 private:
  kesh::testing::ScopedEnv tz_;
};

// An empty reason reads as completed, the number matters for duplicates alone, and a reason with
// no wording of its own is shown with its underscores turned to spaces.
TEST(CloseWords, ReasonsAndClosings) {
  EXPECT_EQ(CloseReasonWords("", 0), "completed");
  EXPECT_EQ(CloseReasonWords("completed", 3), "completed");
  EXPECT_EQ(CloseReasonWords("duplicate", 12), "a duplicate of #12");
  EXPECT_EQ(CloseReasonWords("duplicate", 0), "a duplicate");
  EXPECT_EQ(CloseReasonWords("not_planned", 0), "not planned");
  EXPECT_EQ(CloseReasonWords("some_new_reason", 0), "some new reason");
  const Time at = FromCivil(2026, 6, 3, 14, 5);
  // This test runs without the fixture that fixes the zone, so the expected time is computed by
  // ClockWords instead of being written as a literal.
  const std::string clock = ClockWords(at);
  // The wording depends on which facts are present. With a person and a time, the reason becomes
  // "as not planned by bob at ..."; with neither, it moves into brackets. A duplicate leaves out
  // the time even when one is given, and a deleted or moved issue leaves out the person too.
  struct Case {
    IssueStateChange c;
    std::string want;
  } cases[] = {
      {{.StateReason = "completed", .By = "alice", .At = at}, "closed on GitHub by alice at " + clock},
      {{.StateReason = "not_planned", .By = "bob", .At = at}, "closed on GitHub as not planned by bob at " + clock},
      {{.StateReason = "duplicate", .By = "alice", .At = at, .DuplicateOf = 12},
       "closed on GitHub as a duplicate of #12 by alice"},
      {{.StateReason = "not_planned"}, "closed on GitHub (not planned)"},
      {{.StateReason = "", .By = "alice"}, "closed on GitHub by alice"},
      {{.StateReason = "deleted_or_moved", .By = "alice", .At = at}, "its issue was deleted or moved on GitHub"},
  };
  for (const Case& c : cases) EXPECT_EQ(closedWords(c.c), c.want);
  // The recorded fact is worded differently from the note: the person comes first, the reason
  // always follows in brackets here, and the time is added by the refusal, not by closedHow().
  closeFact f{.By = "alice", .StateReason = "not_planned", .At = at};
  EXPECT_EQ(f.closedHow(), "closed on GitHub by alice (not planned)");
  const Error said = closedRefusal("T-12", f);
  const Refusal* r = AsRefusal(said);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sentence, "T-12 was closed on GitHub by alice (not planned) at " + clock +
                             " — nothing more to record; call `work available`.");
  // A deleted or moved issue was not closed by anybody, so the refusal switches to another
  // sentence and drops alice and the time, though both are still set in the fact.
  f.StateReason = "deleted_or_moved";
  const Error gone = closedRefusal("T-12", f);
  r = AsRefusal(gone);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sentence,
            "T-12 ended because its issue was deleted or moved on GitHub — nothing more to record; call `work "
            "available`.");
}

TEST_F(EndedTest, ACompletedCloseEndsTheHeldAttemptAndKeepsTheFacts) {
  Mirror();
  const std::string id = File("road");
  Link(id, 7);
  Claim(id, "ses_S");
  // Taken after the link and the claim, so whatever those steps queued is already counted and the
  // later comparison sees the effect of the close alone.
  const int64_t queued = Outbox(id);
  const Time at = LocalAt(14, 5);
  ASSERT_TRUE(End(id, {.Number = 7, .State = "closed", .StateReason = "completed", .By = "alice", .At = at,
                       .UpdatedAt = at}));
  EXPECT_EQ(State(id), "completed");
  EXPECT_EQ(Attempt1(id), "completed|closed on GitHub by alice at 14:05");
  // The event keeps the exact stamp under "at", while the note and "reason" carry the rounded
  // local clock. Later readers depend on the holder and attempt stored here.
  EXPECT_EQ(EndData(id, "closed_on,holder,attempt,issue,by,state_reason,at,reason"),
            "completed|github|ses_S|1|7|alice|completed|" + stamp(at) + "|closed on GitHub by alice at 14:05");
  EXPECT_EQ(LinkRow(id), "7|closed|completed|" + stamp(at) + "|1");
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM journal WHERE kind = 'work.completed' AND entity = '{}'", id)),
            1);
  // The close came from GitHub, so nothing may be queued to send back to it.
  EXPECT_EQ(Outbox(id), queued);

  // Two layers to check: the outer result fails when the lookup itself fails, and the inner
  // optional is empty when the task's newest ending is not a GitHub close.
  auto fact = closedOnGitHub(bg(), db(), id);
  ASSERT_TRUE(fact) << fact.error().text();
  ASSERT_TRUE(fact->has_value());
  EXPECT_EQ((*fact)->Holder, "ses_S");
  EXPECT_EQ((*fact)->Attempt, 1);
  EXPECT_EQ((*fact)->By, "alice");
  EXPECT_EQ((*fact)->At, at);
  EXPECT_FALSE((*fact)->HolderExpired);
  const Error said = closedRefusal(id, **fact);
  const Refusal* r = AsRefusal(said);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sentence, id + " was closed on GitHub by alice (completed) at 14:05 — nothing more to record; call "
                              "`work available`.");
}

// A completed close completes the task; duplicate, not planned and gone fail it. Drafts are left
// wholly alone, while a task that had already ended keeps its state but still has its link brought
// up to date.
TEST_F(EndedTest, EachKindOfCloseEndsAndLinksAsItShould) {
  const Time at = LocalAt(9, 30);
  // The link column shows two exceptions. A gone issue is marked as synced but stays "open" with
  // no remote time, although UpdatedAt was given. In the re-pointed case the task is linked to 8
  // and the close names 7, so the task ends but the link to 8 is not touched.
  struct Case {
    std::string name;
    IssueStateChange c;
    std::string start;  // "", "draft", "completed"
    int64_t linked = 7;
    std::string state, note, data, link;
  } cases[] = {
      {"duplicate", {.Number = 7, .State = "closed", .StateReason = "duplicate", .By = "alice", .At = at,
                     .DuplicateOf = 12},
       "", 7, "failed", "closed on GitHub as a duplicate of #12 by alice", "failed|12|duplicate",
       "7|closed|duplicate||1"},
      {"not planned", {.Number = 7, .State = "closed", .StateReason = "not_planned"}, "", 7, "failed",
       "closed on GitHub (not planned)", "failed|-|not_planned", "7|closed|not_planned||1"},
      {"gone", {.Number = 7, .State = "closed", .StateReason = "deleted_or_moved", .UpdatedAt = at}, "", 7,
       "failed", "its issue was deleted or moved on GitHub", "failed|-|deleted_or_moved", "7|open|||1"},
      {"draft", {.Number = 7, .State = "closed", .StateReason = "completed"}, "draft", 7, "draft", "", "",
       "7|open|||0"},
      {"ended", {.Number = 7, .State = "closed", .StateReason = "not_planned", .UpdatedAt = at}, "completed", 7,
       "completed", "", "", "7|closed|not_planned|" + stamp(at) + "|1"},
      {"re-pointed", {.Number = 7, .State = "closed", .StateReason = "completed", .By = "alice"}, "", 8,
       "completed", "closed on GitHub by alice", "completed|-|completed", "8|open|||0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = File(fmt::format("close-{}", ++n));
    // Each case has issues of its own, so no open task holds another's.
    const int64_t base = 100 * n;
    Link(id, c.linked + base);
    // Both numbers move by the same base, which keeps the re-pointed mismatch: in the sixth case
    // the link is 608 and the change names 607. DuplicateOf is not shifted, so the expected text
    // still says #12.
    IssueStateChange change = c.c;
    change.Number += base;
    // The starting state is forced by SQL, without a claim or an ending event. That is why these
    // cases can demand zero attempts and an unchanged event count below.
    if (!c.start.empty()) Run(fmt::format("UPDATE tasks SET state = '{}' WHERE id = '{}'", c.start, id));
    const int64_t events = Count(fmt::format("SELECT COUNT(*) FROM events WHERE task_id = '{}'", id));
    if (c.start.empty()) Claim(id, "ses_S");
    now = at;
    ASSERT_TRUE(End(id, change));
    EXPECT_EQ(State(id), c.state);
    if (c.start.empty()) {
      EXPECT_EQ(Attempt1(id), c.state + "|" + c.note);
      EXPECT_EQ(EndData(id, "duplicate_of,state_reason"), c.data);
    } else {
      EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM events WHERE task_id = '{}'", id)), events);
      EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM attempts WHERE task_id = '{}'", id)), 0);
    }
    // Rebuilds the expected row with the shifted number: in the first case "7|closed|duplicate||1"
    // becomes "107|closed|duplicate||1".
    EXPECT_EQ(LinkRow(id), std::to_string(std::stoll(c.link.substr(0, c.link.find('|'))) + base) +
                               c.link.substr(c.link.find('|')));
    // Puts the clock back to the fixture's start, so the next case files and claims at the same
    // time as the first.
    now = FromCivil(2026, 6, 3, 9, 0);
  }
}

// No task is filed, so the id has no row; the ending must come back as an error that says so, not
// as a silent success.
TEST_F(EndedTest, AMissingTaskIsNotFound) {
  Status st = End("T-404", {.Number = 7, .State = "closed"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such task"), std::string::npos) << st.error().text();
}

// The limit is inclusive: an attempt that expired 60 seconds before the close is still recorded as
// the holder, and one that expired 61 seconds before is not. The task completes either way.
TEST_F(EndedTest, AnAttemptSweptAtMostAMinuteBeforeIsTheHolder) {
  for (int secs : {60, 61}) {
    SCOPED_TRACE(secs);
    const std::string id = File(fmt::format("swept-{}", secs));
    Link(id, 7);
    Claim(id, "ses_S");
    const Time swept = now;
    // Imitates a lease sweep by hand: the attempt expires at a known moment, its lease is cleared
    // and, in the next statement, the task goes back to ready. Setting ended_at exactly is what
    // makes the one-second boundary testable.
    Run(fmt::format("UPDATE attempts SET outcome = 'expired', ended_at = '{}', lease_expires_at = NULL WHERE "
                    "task_id = '{}'",
                    stamp(swept), id));
    Run(fmt::format("UPDATE tasks SET state = 'ready' WHERE id = '{}'", id));
    now = swept + std::chrono::seconds(secs);
    ASSERT_TRUE(End(id, {.Number = 7, .State = "closed", .StateReason = "completed", .By = "alice"}));
    EXPECT_EQ(EndData(id, "holder,attempt,holder_expired"), secs == 60 ? "completed|ses_S|1|1" : "completed|-|-|-");
    // The close names the expired holder in its event but does not rewrite the attempt, which
    // keeps its outcome and its empty note.
    EXPECT_EQ(Attempt1(id), "expired|");
    now = swept;
  }
}

TEST_F(EndedTest, TheNewestUnansweredAskerIsNamed) {
  const std::string id = File("asker");
  Link(id, 7);
  Claim(id, "ses_S");
  lease.reset();
  AskReq q;
  q.Task = id;
  q.Session = "ses_S";
  q.Question = "Which build tool should this use?";
  auto asked = store->AskHuman(bg(), q);
  ASSERT_TRUE(asked) << asked.error().text();
  // Confirms that the question really parked the task; otherwise the close would be ending an
  // ordinary held attempt and the asker check would prove little.
  ASSERT_EQ(State(id), "waiting_for_human");
  ASSERT_TRUE(End(id, {.Number = 7, .State = "closed", .StateReason = "not_planned", .By = "bob"}));
  EXPECT_EQ(EndData(id, "asker"), "failed|ses_S");
  auto fact = closedOnGitHub(bg(), db(), id);
  ASSERT_TRUE(fact && fact->has_value());
  EXPECT_EQ((*fact)->Asker, "ses_S");
}

// SQLite's RAISE(ABORT) undoes just the failing statement and leaves the transaction open. Task,
// attempt and link can therefore match their earlier values only if the ending writes nothing
// before the event or rolls back what it wrote.
TEST_F(EndedTest, AFailedEventWriteLeavesTheTaskAsItWas) {
  const std::string id = File("rollback");
  Link(id, 7);
  Claim(id, "ses_S");
  // The trigger is tied to this task and to the completed kind, so filing, linking and claiming
  // are not disturbed.
  Run(fmt::format("CREATE TRIGGER no_end BEFORE INSERT ON events WHEN NEW.task_id = '{}' AND NEW.kind = "
                  "'completed' BEGIN SELECT RAISE(ABORT, 'no ending here'); END",
                  id));
  const std::string before = State(id) + "/" + Attempt1(id) + "/" + LinkRow(id);
  Status st = End(id, {.Number = 7, .State = "closed", .StateReason = "completed", .By = "alice"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no ending here"), std::string::npos) << st.error().text();
  EXPECT_EQ(State(id) + "/" + Attempt1(id) + "/" + LinkRow(id), before);
}

TEST_F(EndedTest, NewestEndingDecidesAndBadDataIsNotAClose) {
  const std::string id = File("newest");
  // Every row has the same "at" value, so insertion order has to decide. The second event is newer
  // but marked late, so it is passed over and alice's close still counts. The doubled braces are
  // fmt's escape for literal ones.
  Run(fmt::format("INSERT INTO events (at, kind, task_id, actor, data) VALUES "
                  "('x', 'failed', '{0}', 'a', '{{\"closed_on\":\"github\",\"by\":\"alice\"}}'), "
                  "('x', 'completed', '{0}', 'b', '{{\"closed_on\":\"github\",\"late\":true}}')",
                  id));
  auto f = closedOnGitHub(bg(), db(), id);
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ((*f)->By, "alice");
  // Here "attempt" holds text where a number belongs. The lookup reports no close, without an
  // error, and does not fall back to alice's older, readable event.
  Run(fmt::format("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('x', 'failed', '{}', 'c', "
                  "'{{\"closed_on\":\"github\",\"attempt\":\"one\"}}')",
                  id));
  f = closedOnGitHub(bg(), db(), id);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE(f->has_value());
  // A newer ending without closed_on, such as a merge, also hides the earlier GitHub closes.
  Run(fmt::format("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('x', 'completed', '{}', 'd', "
                  "'{{\"merged\":true}}')",
                  id));
  f = closedOnGitHub(bg(), db(), id);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE(f->has_value());
}

// Unlike a close that came from GitHub, an ending from elsewhere has to be told to the issue, so a
// comment and a close are queued. Ending the task also turns its blocked waiter ready.
TEST_F(EndedTest, AnOutsideEndingThatAsksQueuesTheIssueAndReleasesWaiters) {
  Mirror();
  const std::string id = File("merge");
  Link(id, 7);
  const std::string waiter = File("waiter", {id});
  ASSERT_EQ(State(waiter), "blocked");
  Claim(id, "ses_S");
  lease.reset();
  {
    // The ending as a merge would call it, inside a transaction of its own.
    auto conn = store->core().conn();
    ASSERT_TRUE(conn);
    store::Db& tx = **conn;
    // IMMEDIATE takes SQLite's write lock at the start. SQLite does not nest BEGIN, so
    // endFromOutside must work within this transaction, and its changes last only once the COMMIT
    // below succeeds.
    ASSERT_TRUE(tx.Exec("BEGIN IMMEDIATE"));
    auto t = loadTask(store->core(), tx, id);
    ASSERT_TRUE(t) << t.error().text();
    Status st = endFromOutside(store->core(), bg(), tx, *t,
                               outsideEnding{"completed", "completed", "the merge", "merged as #3", EventData{},
                                             true, std::vector<std::string>{"a build"}},
                               now);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(tx.Exec("COMMIT"));
  }
  EXPECT_EQ(State(id), "completed");
  EXPECT_EQ(State(waiter), "ready");
  // The ending is the task's last event, so its id is the highest. Both idempotency keys end in
  // that id, as in "comment|<task>|e<id>", which ties them to this one ending; the comment is
  // queued before the close.
  const int64_t newest = Count(fmt::format("SELECT MAX(id) FROM events WHERE task_id = '{}'", id));
  const std::string ops = Row(fmt::format(
      "SELECT op || ':' || idempotency_key FROM issue_outbox WHERE task_id = '{}' AND op IN ('comment', 'close') "
      "ORDER BY id",
      id));
  EXPECT_EQ(ops, fmt::format("comment:comment|{0}|e{1},close:close|{0}|e{1}", id, newest));
  EXPECT_EQ(EndData(id, "holder,attempt,outputs"), "completed|ses_S|1|[\"a build\"]");
}

// Adds what is needed to test words that arrive after the close: a completion with untidy outputs,
// and readers for refusals and for late comments in the outbox.
class LateTest : public EndedTest {
 public:
  Result<Task> Complete(const std::string& task, const std::string& session, const std::string& note) {
    lease.reset();
    CompleteReq r;
    r.Task = task;
    r.Session = session;
    r.Note = note;
    // The padding and the blank entry are deliberate: what gets recorded is expected to be ["a
    // build"], trimmed and without the blank.
    r.Outputs = {" a build ", " "};
    return store->Complete(bg(), r);
  }
  // An error that is not a refusal comes back with an "error: " prefix, so a comparison fails and
  // shows the real text instead of dereferencing null.
  std::string Sentence(const Error& e) {
    const Refusal* r = AsRefusal(e);
    return r ? r->sentence : "error: " + e.text();
  }
  // Picks out late comments by their key, leaving out any ordinary ending comment. Each row reads
  // key, text, then outputs, with "-" when the payload has none.
  std::string Comments(const std::string& task) {
    return Row(fmt::format("SELECT idempotency_key || ' ' || json_extract(payload, '$.text') || ' ' || "
                           "coalesce(json_extract(payload, '$.outputs'), '-') FROM issue_outbox WHERE task_id = "
                           "'{}' AND op = 'comment' AND idempotency_key LIKE '%late%' ORDER BY id",
                           task));
  }
};

// The first late completion succeeds and adds one comment, with its note trimmed from " done " to
// "done" and appended to the attempt's note after the original closing words. A repeat also
// succeeds, but with a different reply and no further writes.
TEST_F(LateTest, TheHoldersLateCompleteIsRecordedOnceAndCarriedToTheIssue) {
  Mirror();
  const std::string id = File("late-road");
  Link(id, 7);
  Claim(id, "ses_S");
  ASSERT_TRUE(End(id, {.Number = 7, .State = "closed", .StateReason = "completed", .By = "alice",
                       .At = LocalAt(14, 5)}));
  auto first = Complete(id, "ses_S", " done ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Reply, id + " was already closed on GitHub by alice (completed); your outputs are recorded and "
                               "added to the issue.");
  EXPECT_EQ(first->State, "completed");
  EXPECT_EQ(Comments(id),
            fmt::format("comment|{}|late1 Completed in Kesh after GitHub closed it: done [\"a build\"]", id));
  EXPECT_EQ(Attempt1(id),
            "completed|closed on GitHub by alice at 14:05 · a late completed after GitHub closed it: done");
  // The late event is not an ending: the close still decides.
  auto fact = closedOnGitHub(bg(), db(), id);
  ASSERT_TRUE(fact && fact->has_value());
  // Counted over all tasks, so the repeated call cannot slip an event in anywhere.
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  auto second = Complete(id, "ses_S", "done again");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Reply, id + " was already closed on GitHub by alice (completed); your earlier word is already "
                                "on the issue, and nothing more was added.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM issue_outbox WHERE task_id = '{}' AND idempotency_key LIKE "
                              "'%late%'",
                              id)),
            1);
  // Late words are accepted, but a heartbeat is not: even the recorded holder gets the closed
  // refusal, since there is no live work left to keep alive.
  lease.reset();
  HeartbeatReq hb;
  hb.Task = id;
  hb.Session = "ses_S";
  auto beat = store->Heartbeat(bg(), hb);
  ASSERT_FALSE(beat);
  EXPECT_EQ(Sentence(beat.error()), id + " was closed on GitHub by alice (completed) at 14:05 — nothing more to "
                                          "record; call `work available`.");
}

// Once issue 7 belongs to a second task, a late comment from the first would land on someone
// else's work. The word is refused outright and leaves no trace: the attempt note, the event count
// and the outbox all stay as they were.
TEST_F(LateTest, AReopenedIssueHeldByAnotherTaskTakesNoWord) {
  Mirror();
  const std::string id = File("reopened");
  Link(id, 7);
  Claim(id, "ses_S");
  ASSERT_TRUE(End(id, {.Number = 7, .State = "closed", .StateReason = "completed", .By = "alice"}));
  // The first task has ended, so the same issue number can be linked again; this stands for the
  // reopened issue being taken up by a new task.
  const std::string other = File("reopened-new");
  Link(other, 7);
  const std::string before = Attempt1(id);
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  auto got = Complete(id, "ses_S", "done");
  ASSERT_FALSE(got);
  EXPECT_EQ(Sentence(got.error()),
            fmt::format("{} was already closed on GitHub by alice (completed); its issue #7 was reopened and is "
                        "{}'s now — your word was not recorded. Call `work available`.",
                        id, other));
  EXPECT_EQ(Attempt1(id), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(Comments(id), "");
}

// With the issue gone there is nowhere to post, so the late failure is kept on the attempt and as
// one late event, and nothing is queued. The reply says "here" instead of promising the issue.
TEST_F(LateTest, LateWordsOnADeletedIssueStayHere) {
  Mirror();
  const std::string id = File("deleted");
  Link(id, 7);
  Claim(id, "ses_S");
  ASSERT_TRUE(End(id, {.Number = 7, .State = "closed", .StateReason = "deleted_or_moved"}));
  lease.reset();
  FailReq f;
  f.Task = id;
  f.Session = "ses_S";
  f.Reason = "could not build";
  auto got = store->Fail(bg(), f);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Reply,
            id + " had already ended because its issue was deleted or moved on GitHub; your outputs are recorded "
                 "here.");
  EXPECT_EQ(Comments(id), "");
  EXPECT_EQ(Attempt1(id),
            "failed|its issue was deleted or moved on GitHub · a late failed after GitHub closed it: could not build");
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM events WHERE task_id = '{}' AND json_extract(data, '$.late') = 1",
                              id)),
            1);
}

// Who may speak late follows from what the close recorded. The session swept 60 seconds earlier
// was stored as holder and is heard; at 61 seconds no holder was stored, so the same session is
// refused. An asker is heard as well.
TEST_F(LateTest, ASweptHolderAndAnAskerAreHeardButALaterSweepIsNot) {
  Mirror();
  for (int secs : {60, 61}) {
    SCOPED_TRACE(secs);
    const std::string id = File(fmt::format("late-swept-{}", secs));
    // Gives each round its own issue, 70 and then 71.
    Link(id, 10 + secs);
    Claim(id, "ses_S");
    const Time swept = now;
    Run(fmt::format("UPDATE attempts SET outcome = 'expired', ended_at = '{}', lease_expires_at = NULL WHERE "
                    "task_id = '{}'",
                    stamp(swept), id));
    Run(fmt::format("UPDATE tasks SET state = 'ready' WHERE id = '{}'", id));
    now = swept + std::chrono::seconds(secs);
    ASSERT_TRUE(End(id, {.Number = 10 + secs, .State = "closed", .StateReason = "completed", .By = "alice"}));
    auto got = Complete(id, "ses_S", "done");
    if (secs == 60) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Reply, id + " was already closed on GitHub by alice (completed); your outputs are recorded and "
                                 "added to the issue.");
    } else {
      // The refusal has no clock time because this close was sent without At.
      ASSERT_FALSE(got);
      EXPECT_EQ(Sentence(got.error()),
                id + " was closed on GitHub by alice (completed) — nothing more to record; call `work available`.");
    }
    now = swept;
  }
  const std::string asked = File("late-asker");
  Link(asked, 99);
  Claim(asked, "ses_A");
  lease.reset();
  AskReq q;
  q.Task = asked;
  q.Session = "ses_A";
  q.Question = "Which build tool should this use?";
  ASSERT_TRUE(store->AskHuman(bg(), q));
  ASSERT_TRUE(End(asked, {.Number = 99, .State = "closed", .StateReason = "not_planned", .By = "bob"}));
  lease.reset();
  FailReq f;
  f.Task = asked;
  f.Session = "ses_A";
  f.Reason = "nobody answered";
  auto failed = store->Fail(bg(), f);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->Reply, asked + " was already closed on GitHub by bob (not planned); your outputs are recorded "
                                   "and added to the issue.");
  // A late failure gets its own wording on the issue, and the trailing "-" shows that the request
  // carried no outputs.
  EXPECT_EQ(Comments(asked),
            fmt::format("comment|{}|late1 Kesh's agent ended it without being done, after GitHub closed it: nobody "
                        "answered -",
                        asked));
}

}  // namespace
}  // namespace kesh::work::issue_ended_test
