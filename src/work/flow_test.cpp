/*
 * Checks the reads behind the work board: drafts, asked pairs, addenda tallies and the week's flow
 * of tasks per repository. Tasks are made through the store, while unusual events, times and
 * states are written with SQL. The flow comes from the events since a given time together with the
 * tasks as they are now, read either afresh or through a flowMemo that keeps earlier events. The
 * last three tests apply a list of changes in turn to the same tables and compare with a fresh
 * read after each, so a step relies on the ones before it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/board/board_lines.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time FlowK0() { return FromCivil(2026, 6, 1, 9, 0); }
constexpr const char* kFlowApp = "github.com/octo/app";

// The clock starts at FlowK0 and stands still until a test moves `now`, so rows made in between
// share one time and their order falls to the id number.
class FlowTest : public testdata::StoreFixture {
 public:
  FlowTest() : StoreFixture(FlowK0()) {}
  void Configure(Options& o) override {
    // The filer's session is the only live one; sessions such as ses_a, which the tests claim
    // tasks under, count as not live.
    o.SessionLive = [](std::string_view s) { return s == "ses_filer"; };
  }
  // Makes one task for `agent` and gives its id, or "" with the failure noted. A filed task
  // carries an instruction, a draft a reason for being separate.
  std::string File(const std::string& repository = kFlowApp, bool draft = false, const std::string& agent = "builder") {
    lease.reset();
    Draft d;
    // The counter goes up here and is used again in the key below, so each call makes a new task,
    // and titles can be foretold: the second call gives "Tidy the build 2".
    d.Title = "Tidy the build " + std::to_string(++filed);
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = agent;
    d.Repository = repository;
    d.BySession = "ses_filer";
    d.ByAgent = "fenlow";
    if (!draft) d.Instruction = "file it";
    if (draft) d.WhySeparate = "It is other work.";
    d.IdempotencyKey = "key-" + std::to_string(filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // Tasks with no repository cannot be filed; they are made by taking it
  // off a filed one.
  void Bare(const std::string& task) {
    Run("UPDATE tasks SET repository = NULL, repository_key = NULL WHERE id = '" + task + "'");
  }
  // A failed ASSERT leaves this helper alone, so the calling test runs on after a failed claim.
  void Claim(const std::string& task, const std::string& session, const std::string& repository = kFlowApp) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = repository;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // Claims the task for the session before completing it. Callers whose task lies outside kFlowApp
  // pass that task's repository.
  void Complete(const std::string& task, const std::string& session, const std::string& repository = kFlowApp) {
    Claim(task, session, repository);
    lease.reset();
    CompleteReq r;
    r.Task = task;
    r.Session = session;
    auto c = store->Complete(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // Writes the row directly, so `data` may be broken JSON and `at` may lie before the week. The
  // values go into the SQL as they are: a single quote in `data` would end the text early.
  void Event(const std::string& task, const std::string& kind, const std::string& data, Time at) {
    Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(at) + "', '" + kind + "', '" + task +
        "', 'ses_x', '" + data + "')");
  }
  void Addendum(const std::string& task, const std::string& kind, bool done) {
    Run("INSERT INTO task_addenda (task_id, kind, title, at, done_at) VALUES ('" + task + "', '" + kind +
        "', 'More', '" + stamp(now) + "', " + (done ? "'" + stamp(now) + "'" : std::string("NULL")) + ")");
  }
  // Keeps the order snapshotDrafts gives, since the tests check the order as well as the ids.
  std::vector<std::string> DraftIDs() {
    lease.reset();
    std::vector<snapshotDraft> got;
    Status st = snapshotDrafts(Context::Background(), store->core(), got);
    EXPECT_TRUE(st) << st.error().text();
    std::vector<std::string> ids;
    for (const snapshotDraft& d : got) ids.push_back(d.row.ID);
    return ids;
  }
  // The week's flow read through the memo, which must equal a fresh read;
  // gives the memo's tallies.
  std::vector<FlowTally> KeptIsFresh(flowMemo& memo, Time since) {
    lease.reset();
    // Nothing is written between the two reads, so a difference between them can come only from
    // what the memo kept. Both the tallies and the earliest time are compared, as an event that
    // counts for nothing can still move the earliest time.
    auto kept = flowSince(Context::Background(), store->core(), since, &memo);
    auto fresh = flowSince(Context::Background(), store->core(), since);
    EXPECT_TRUE(kept) << kept.error().text();
    EXPECT_TRUE(fresh) << fresh.error().text();
    if (!kept || !fresh) return {};
    EXPECT_EQ(kept->flow.Repositories, fresh->flow.Repositories);
    EXPECT_EQ(kept->earliest, fresh->earliest);
    return kept->flow.Repositories;
  }
  int filed = 0;
};

TEST_F(FlowTest, DraftsOfAPlanInMotionAreHiddenUntilItStops) {
  // All three share one agent and one time, so the id number sets the order expected below.
  const std::string a = File(kFlowApp, true), b = File(kFlowApp, true), hidden = File(kFlowApp, true);
  Bare(b);
  File();  // not a draft
  const std::string at = "'" + stamp(now) + "'";
  Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-2', 'Ship', 'in_motion', "
      "'github.com/octo/app', " + at + ", " + at + ")");
  // The part before the slash names the plan whose state hides the draft.
  Run("UPDATE tasks SET drafted_from = 'P-2/build' WHERE id = '" + hidden + "'");
  // Leaves `b` without a session, which shows below as an empty field in the row and as no field
  // at all in its JSON.
  Run("UPDATE tasks SET drafted_by = NULL, discovered_from = NULL WHERE id = '" + b + "'");
  EXPECT_EQ(DraftIDs(), (std::vector<std::string>{a, b}));

  Run("UPDATE plans SET state = 'stopped'");
  lease.reset();
  std::vector<snapshotDraft> got;
  ASSERT_TRUE(snapshotDrafts(Context::Background(), store->core(), got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (snapshotDraft{"builder", kFlowApp, DraftRow{a, "Tidy the build 1", "fenlow", "ses_filer", "", now}}));
  EXPECT_EQ(got[1], (snapshotDraft{"builder", "", DraftRow{b, "Tidy the build 2", "fenlow", "", "", now}}));
  EXPECT_EQ(got[2].row.ID, hidden);
  auto j = json::Encode(got[1].row);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "{\"id\":\"" + b + "\",\"title\":\"Tidy the build 2\",\"by_agent\":\"fenlow\",\"created_at\":\"" +
                    FormatRFC3339Nano(now) + "\"}");
}

TEST_F(FlowTest, DraftsSortByAgentTimeAndIdNumber) {
  Run("DELETE FROM tasks");
  for (const char* id : {"T-10", "T-9", "T-2"}) {
    const std::string agent = std::string(id) == "T-2" ? "zed" : "builder";
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
        "VALUES ('" + std::string(id) + "', 'x', '" + agent + "', 'o', 'draft', 's', '" + stamp(now) + "', '" +
        stamp(now) + "')");
  }
  // T-9 comes before T-10 by number, where text order would turn them round. T-2 has the lowest
  // number but comes last, because its agent zed sorts after builder.
  EXPECT_EQ(DraftIDs(), (std::vector<std::string>{"T-9", "T-10", "T-2"}));
  // An unreadable time fails the read and keeps the drafts before it.
  Run("UPDATE tasks SET created_at = 'soon' WHERE id = 'T-10'");
  lease.reset();
  std::vector<snapshotDraft> got;
  Status st = snapshotDrafts(Context::Background(), store->core(), got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("work: reading T-10's created_at: ")) << st.error().text();
  // T-9 was read before the bad row and stays in the output although the call failed; T-2, which
  // sorts after T-10, is not reached. A caller that ignored the status would take this for the
  // whole list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].row.ID, "T-9");
}

TEST_F(FlowTest, AskedPairsKeepFailedTasksAskedAfterTheirLastTry) {
  const std::string failed = File(), completed = File("github.com/octo/lib"), open = File(kFlowApp, false, "fenlow");
  Bare(open);
  Claim(failed, "ses_a");
  lease.reset();
  ASSERT_TRUE(store->Fail(Context::Background(), FailReq{failed, "ses_a", "it broke"}));
  Complete(completed, "ses_b", "github.com/octo/lib");
  // Puts the questions a minute after the failure, so they come clearly after the last try and not
  // at the same instant.
  now += kMinute;
  for (const std::string& t : {failed, completed, open}) {
    Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES ('" + t +
        "', 'Again?', 's', '" + stamp(now) + "')");
  }
  lease.reset();
  std::vector<snapshotDraft> got;
  ASSERT_TRUE(askedRows(Context::Background(), store->core(), got));
  // The completed task drops out, while the one not tried yet stays. A pair fills in just the
  // agent and the repository and leaves the draft row empty; the second repository is empty
  // because Bare took it off.
  EXPECT_EQ(got, (std::vector<snapshotDraft>{{"builder", kFlowApp, {}}, {"fenlow", "", {}}}));
}

TEST_F(FlowTest, AddendaTalliesCountEachOpenTask) {
  const std::string two = File(), three = File(), none = File(), closed = File();
  Addendum(two, "finding", true);
  Addendum(two, "note", false);
  for (bool done : {false, true, false}) Addendum(three, "finding", done);
  Addendum(closed, "finding", true);
  Run("UPDATE tasks SET state = 'completed' WHERE id = '" + closed + "'");
  lease.reset();
  std::map<std::string, addendaTally> got;
  ASSERT_TRUE(addendaTallies(Context::Background(), store->core(), got));
  // The first number counts addenda of every kind, the inner pair the findings done and the
  // findings in all. `two` has a done finding and an open note, so 2 with 1 of 1; `three` has
  // three findings, one of them done, so 3 with 1 of 3. `none` gets no entry, and `closed` is left
  // out because it is completed.
  EXPECT_EQ(got, (std::map<std::string, addendaTally>{{two, {2, {1, 1}}}, {three, {3, {1, 3}}}}));

  struct Case {
    std::string task, line;
  };
  for (const Case& c : std::vector<Case>{{two, "1 of 1 finding done"}, {three, "1 of 3 findings done"}, {none, ""}}) {
    SCOPED_TRACE(c.task);
    auto tally = findingsTally(db(), c.task);
    ASSERT_TRUE(tally) << tally.error().text();
    EXPECT_EQ(FindingsLine(*tally), c.line);
  }
  // A missing table reads as no addenda: the call succeeds with an empty map. `got` is cleared
  // first so that the check speaks for this read alone.
  Run("DROP TABLE task_addenda");
  lease.reset();
  got.clear();
  Status st = addendaTallies(Context::Background(), store->core(), got);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(got.empty());
}

TEST_F(FlowTest, TheWeeksFlowCountsEachTaskOncePerRepository) {
  // The week starts at the clock's first time and the work happens a minute later, which puts
  // `before` outside the week and `now` inside it.
  const Time since = now;
  const Time before = since - kMinute;
  now += kMinute;
  const std::string reopened = File(), finished = File(), bare = File();
  Bare(bare);
  Complete(reopened, "ses_a");
  Complete(finished, "ses_b");
  // The completion event stays while the state goes back to ready, so the flow has to look at the
  // task's present state: of the two completions, one counts as finished.
  Run("UPDATE tasks SET state = 'ready' WHERE id = '" + reopened + "'");
  const std::string draft = File(kFlowApp, true);
  // This event makes the draft count as created, the third for kFlowApp after `reopened` and
  // `finished`. `stillDraft` is given none and is not counted.
  Event(draft, "filed", "{}", now);
  const std::string stillDraft = File("github.com/octo/lib", true);
  const std::string old = File("github.com/octo/lib");
  // Moves the filing of `old` out of the week. It has to run before the fold of `old` is inserted
  // below, or that event would be moved too.
  Run("UPDATE events SET at = '" + stamp(before) + "' WHERE task_id = '" + old + "'");

  // The addenda of kFlowApp come to 6. A release into a ready task counts its `from`, here 3, and
  // one into a draft counts 0; a fold counts its `drafts`, here 1; the two plain addenda count 2
  // and the late one 0.
  Event(finished, "absorbed", R"({"via":"release","into_state":"draft","from":["a","b"]})", now);
  Event(finished, "absorbed", R"({"via":"release","into_state":"ready","from":["a","b","c"]})", now);
  Event(finished, "absorbed", R"({"via":"fold","drafts":["d"]})", now);
  Event(finished, "addendum_added", R"({"late":true})", now);
  Event(finished, "addendum_added", "{}", now);
  Event(finished, "addendum_added", "{}", now);
  // Broken data does not stop a fold from counting. The folds of `stillDraft` and `old` count 0,
  // one because the task was a draft and the other because it came by a release.
  Event(bare, "folded", "{broken", now);
  Event(bare, "folded", "{}", now);  // the same task once
  Event(stillDraft, "folded", R"({"was_draft":true})", now);
  Event(old, "folded", R"({"via":"release"})", now);
  Event(bare, "heartbeat", "{}", now);  // not a kind the flow reads
  Event(bare, "completed", "{}", before);

  lease.reset();
  auto got = flowSince(Context::Background(), store->core(), since);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->flow.Since, since);
  ASSERT_TRUE(got->earliest);
  EXPECT_EQ(*got->earliest, since + kMinute);
  // Sorted by repository, with "" for tasks that have none; the numbers are created, addenda,
  // finished and folded. The last repository keeps a row of zeros, since its tasks have events in
  // the week though none of them counts.
  EXPECT_EQ(got->flow.Repositories, (std::vector<FlowTally>{{"", 1, 0, 0, 1},
                                                           {kFlowApp, 3, 6, 1, 0},
                                                           {"github.com/octo/lib", 0, 0, 0, 0}}));
  auto j = json::Encode(got->flow);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->starts_with("{\"since\":\"" + FormatRFC3339Nano(since) +
                             "\",\"repositories\":[{\"repository\":\"\",\"created\":1,\"addenda\":0,\"finished\":0,"
                             "\"folded\":1},"))
      << *j;

  // With a start past the last event there is no earliest time, and the list is encoded as [] and
  // not left out.
  auto empty = flowSince(Context::Background(), store->core(), now + kHour);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->flow.Repositories.empty());
  EXPECT_FALSE(empty->earliest);
  auto ej = json::Encode(empty->flow);
  ASSERT_TRUE(ej);
  EXPECT_EQ(*ej, "{\"since\":\"" + FormatRFC3339Nano(now + kHour) + "\",\"repositories\":[]}");
}

// A read through the memo must see every change a fresh read sees: a new
// event of each kind the data counts for, a task's state moving under an
// event kept before, an old event coming into the week, and a kept event
// whose kind is no longer the kept one.
TEST_F(FlowTest, KeptEventsGiveTheFlowOfAFreshRead) {
  const Time since = now;
  now += kMinute;
  const std::string a = File(), b = File(), c = File("github.com/octo/lib");
  Event(c, "absorbed", R"({"via":"fold","drafts":["d","e"]})", since - kHour);  // before the week
  // One memo lives through all the steps; a new one for each step would have nothing kept to go
  // wrong.
  flowMemo memo;
  std::vector<FlowTally> last;
  // `moves` says whether the step should change the tallies. Without it a write that had no effect
  // would pass, because both reads would agree on the old numbers.
  auto same = [&](const std::string& step, bool moves) {
    SCOPED_TRACE(step);
    std::vector<FlowTally> got = KeptIsFresh(memo, since);
    if (moves) EXPECT_NE(got, last);
    else EXPECT_EQ(got, last);
    last = std::move(got);
  };
  same("the first read", true);
  same("nothing written", false);
  struct Step {
    std::string name;
    std::function<void()> write;
    bool moves = true;
  };
  // After both folds, moving b's onto `a` gives `a` two that count once, so folded goes from 2 to
  // 1. Completing `a` makes finished 1 and reopening it 0. The old event adds its two drafts to
  // octo/lib, and setting its time to exactly `since` changes nothing, as the week includes its
  // start. The last step turns an ending into a fold whose data says release, which counts 0 only
  // if that data is read now.
  const std::vector<Step> steps{
      {"an absorbed release", [&] { Event(a, "absorbed", R"({"via":"release","into_state":"ready","from":["x","y"]})", now); }},
      {"an absorbed fold", [&] { Event(a, "absorbed", R"({"via":"fold","drafts":["d"]})", now); }},
      {"an addendum", [&] { Event(b, "addendum_added", "{}", now); }},
      {"a task filed as a draft", [&] { File(kFlowApp, true); }, false},
      {"a task filed", [&] { File(kFlowApp); }},
      {"a fold", [&] { Event(b, "folded", "{}", now); }},
      {"a second fold", [&] { Event(a, "folded", "{}", now); }},
      // Event rows are never rewritten; a memo that trusted its kept task or
      // time would miss these two.
      {"a kept fold moved onto the other folded task", [&] { Run("UPDATE events SET task_id = '" + a + "' WHERE task_id = '" + b + "' AND kind = 'folded'"); }},
      {"a completion", [&] { Complete(a, "ses_a"); }},
      {"a completed task reopened under its kept event", [&] { Run("UPDATE tasks SET state = 'ready' WHERE id = '" + a + "'"); }},
      {"an old event brought into the week", [&] { Run("UPDATE events SET at = '" + stamp(now) + "' WHERE task_id = '" + c + "' AND kind = 'absorbed'"); }},
      {"a kept event's time moved within the week", [&] { Run("UPDATE events SET at = '" + stamp(since) + "' WHERE task_id = '" + c + "' AND kind = 'absorbed'"); }, false},
      // Data the flow does not read for an ending, and would for a fold.
      {"an ending of an open task", [&] { Event(c, "completed", R"({"via":"release"})", now); }, false},
      {"a kept event of another kind now", [&] { Run("UPDATE events SET kind = 'folded' WHERE task_id = '" + c + "' AND kind = 'completed'"); }, false},
  };
  for (const Step& st : steps) {
    st.write();
    same(st.name, st.moves);
  }
}

// A read through the memo reads by id only the events past its mark and
// checks the week's older ones by kind, task, time and id: each change
// below is one a memo trusted without that check, or counting the newer
// events after the older ones, would miss.
TEST_F(FlowTest, KeptEventsThatLeaveOrMoveGiveTheFlowOfAFreshRead) {
  // Not const, because two of the steps move the week's start and `same` reads it by reference.
  Time since = now;
  now += kMinute;
  const std::string a = File(), b = File(), c = File("github.com/octo/lib");
  Event(b, "folded", "{}", now);
  // Lies a minute after `now`, so it is still in the week when a later step moves the start to
  // half a minute past `now`.
  Event(c, "folded", "{}", now + kMinute);
  Event(a, "addendum_added", "{}", now + 2 * kMinute);
  flowMemo memo;
  std::vector<FlowTally> last;
  auto same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    std::vector<FlowTally> got = KeptIsFresh(memo, since);
    EXPECT_NE(got, last);
    last = std::move(got);
  };
  same("the first read");
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  // Each step has to change the tallies. Removing b's fold takes folded for kFlowApp from 1 to 0,
  // and turning a's addendum into a heartbeat takes addenda from 1 to 0.
  const std::vector<Step> steps{
      {"a kept event removed", [&] { Run("DELETE FROM events WHERE task_id = '" + b + "' AND kind = 'folded'"); }},
      {"a kept event now of a kind the flow does not read",
       [&] { Run("UPDATE events SET kind = 'heartbeat' WHERE task_id = '" + a + "' AND kind = 'addendum_added'"); }},
      {"an event past many rows of other kinds",
       [&] {
         // These rows put the fold forty ids further on, so the read past the mark has to get over
         // them to find it.
         for (int i = 0; i < 40; ++i) Event(a, "heartbeat", "{}", now);
         Event(a, "folded", "{}", now);
       }},
      // The kind sorts before the kept events' and names the repository
      // as its task now has it stored.
      {"a newer event counted before the kept ones",
       [&] {
         // Changes the spelling and leaves repository_key alone. As 'absorbed' sorts before
         // 'filed' and 'folded', the name the tally carries shows whether the new event was
         // counted in its proper place.
         Run("UPDATE tasks SET repository = 'github.com/Octo/App' WHERE id = '" + b + "'");
         Event(b, "absorbed", R"({"via":"fold","drafts":["d"]})", now);
       }},
      {"the week's start moved past kept events", [&] { since = now + kMinute / 2; }},
      {"the week's start moved past every event", [&] { since = now + kHour; }},
      {"an event in the week again", [&] { Event(c, "folded", "{}", now + 2 * kHour); }},
  };
  for (const Step& st : steps) {
    st.write();
    same(st.name);
  }
  // The week now starts an hour after `now`, so c's fold at two hours is the one event in it and
  // nothing kept earlier may remain. The size is checked first because front() on an empty vector
  // is undefined.
  EXPECT_TRUE(last.size() == 1 && last.front().Repository == "github.com/octo/lib" && last.front().Folded == 1);
}

// The board's read hands the flow its open tasks' repositories and states
// and the flow looks up only the others: through the board, each step's
// flow is the one a fresh read of every task gives, as tasks leave the
// board, come back under a kept event and move between repositories.
TEST_F(FlowTest, TheBoardsFlowIsTheFlowOfAFreshRead) {
  // `c` is completed before the first read, so the flow has to look it up itself while its events
  // are in the week; `d` starts with no repository.
  const std::string a = File(), b = File(), c = File("github.com/octo/lib"), d = File();
  Bare(d);
  Complete(c, "ses_c", "github.com/octo/lib");
  now += kMinute;
  std::vector<FlowTally> last;
  auto same = [&](const std::string& step, bool moves) {
    SCOPED_TRACE(step);
    lease.reset();
    WorkTopic t;
    auto e = store->Snapshot(Context::Background(), t);
    ASSERT_TRUE(e) << e.error().text();
    ASSERT_TRUE(t.FactErrors.empty()) << t.FactErrors.front();
    ASSERT_TRUE(t.Flow);
    lease.reset();
    // Uses the start the board chose, so that both reads cover the same stretch of time.
    auto fresh = flowSince(Context::Background(), store->core(), t.Flow->Since);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(t.Flow->Repositories, fresh->flow.Repositories);
    if (moves) EXPECT_NE(t.Flow->Repositories, last);
    else EXPECT_EQ(t.Flow->Repositories, last);
    last = t.Flow->Repositories;
  };
  same("the first read", true);
  // The first two steps move finished: octo/app goes from 0 to 1, then octo/lib from 1 to 0. The
  // others move created, which starts at 1 for no repository, 2 for octo/app and 1 for octo/lib.
  // Moving `b` gives 1, 1 and 2; taking its repository off gives 2, 1 and 1; giving `d` one ends
  // at 1, 2 and 1.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"an open task completed", [&] { Complete(a, "ses_a"); }},
      {"a completed task reopened under its kept event", [&] { Run("UPDATE tasks SET state = 'ready' WHERE id = '" + c + "'"); }},
      {"an open task moved to another repository", [&] { Run("UPDATE tasks SET repository = 'github.com/octo/lib', repository_key = 'github.com/octo/lib' WHERE id = '" + b + "'"); }},
      {"an open task whose repository was taken off", [&] { Bare(b); }},
      {"a bare task given a repository", [&] { Run("UPDATE tasks SET repository = 'github.com/octo/app', repository_key = 'github.com/octo/app' WHERE id = '" + d + "'"); }},
  };
  for (const auto& [name, write] : steps) {
    write();
    same(name, true);
  }
}

}  // namespace
}  // namespace kesh::work
