/*
 * Drives a SQLite-backed work store through claiming, heartbeating, completing, failing and
 * handing off tasks, and checks both the sentence it answers with and the rows it leaves. Tests
 * plant tasks, attempts and questions with plain SQL, so a state such as an expired attempt is
 * reached without the verbs that would normally produce it. They then call the store and count
 * rows in attempts, events, journal and related tables. The fixture's clock `now` moves only when
 * a test moves it, so lease ends are compared exactly. Options are set while the store is opened,
 * so a test that flips a flag reopens the store before its next call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/utf8.h"
#include "journal/journal.h"
#include "store/db.h"
#include "tail/tail.h"
#include "testing/process.h"
#include "work/tasks/folds.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"
#include "work/core/verdicts.h"

namespace kesh::work {
namespace {

// Planted rows are stamped with this instant, 09:00. The fixture's clock starts at 10:00, so they
// lie in the past.
Time K0() { return FromCivil(2026, 5, 1, 9, 0); }

// One fixture serves the claim, heartbeat and finish suites, which are aliases of it. Its helpers
// are public because some tests hand the fixture to lambdas as a `ClaimTest&`, and a test's
// derived class could not reach protected members through such a reference.
class ClaimTest : public testdata::StoreFixture {
 public:
  ClaimTest() : StoreFixture(K0() + kHour) {}
  // `judge` is copied into the options here, and `live` decides here whether a callback is set at
  // all. Changing either one later has no effect until Reopen().
  void Configure(Options& o) override {
    o.Judge = judge;
    // Captures the fixture, so `capped` is read at each call and not fixed when the store opens.
    o.ObservedCapped = [this](std::string_view s) { return s == capped; };
    // Left unset by default, and then claim and heartbeat answers say Kesh cannot vouch for the
    // session and ask for regular heartbeats. Once set, a claim says the task is yours while your
    // session is alive.
    if (live) o.SessionLive = [](std::string_view) { return true; };
  }
  // An empty `repo` is stored as NULL. The ASSERT leaves only this helper when the insert fails;
  // the calling test goes on with the failure recorded.
  void Task(const std::string& id, const std::string& state = "ready",
            const std::string& repo = "github.com/octo/app", const std::string& agent = "builder") {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository) VALUES (?, ?, ?, 'me', ?, 's0', ?, ?, NULLIF(?, ''))",
        id, "title of " + id, agent, state, stamp(K0()), stamp(K0()), repo);
    ASSERT_TRUE(r) << r.error().text();
  }
  // `live_attempt` chooses which columns are NULL. A live attempt has a lease end but no ended_at
  // or outcome, so `outcome` is ignored for it. An ended one has ended_at 09:01 and an outcome,
  // but no lease. The task's own state is not touched, so a caller that wants an active task must
  // plant it as active.
  void Attempt(const std::string& task, int n, const std::string& session, bool live_attempt,
               const std::string& outcome = "handed_off", const std::string& cp = "",
               const std::string& agent = "builder", Time lease_end = Time{}) {
    // A default argument cannot read the member `now`, so a zero time stands for one hour from
    // now: 11:00 while the clock is still at 10:00.
    if (IsZero(lease_end)) lease_end = now + kHour;
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, ended_at, "
        "outcome, checkpoint_path, checkpoint_branch, checkpoint_sha, note) VALUES (?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, '')",
        task, n, session, agent, stamp(K0()), live_attempt ? std::optional(stamp(lease_end)) : std::nullopt,
        live_attempt ? std::nullopt : std::optional(stamp(K0() + kMinute)),
        live_attempt ? std::nullopt : std::optional(outcome), cp, cp.empty() ? "" : "feature",
        cp.empty() ? "" : "abc1234");
    ASSERT_TRUE(r) << r.error().text();
  }
  // A request that succeeds for a ready "builder" task in this repository. Refusal cases start
  // from it and spoil one part.
  ClaimReq Req(const std::string& task, const std::string& session = "ses_me") {
    ClaimReq r;
    r.Task = task;
    r.Repository = "github.com/octo/app";
    r.Session = session;
    // Tasks are assigned to "builder", so a claim that succeeds also shows that spaces and letter
    // case in the agent's name are ignored.
    r.Agent = " Builder ";
    r.Capacity = "available";
    return r;
  }
  // Takes the request by value so that a test can reuse or alter its own copy. It resets the
  // fixture's lease before the call; tests that call the store directly do this themselves where
  // they need it.
  Result<Claimed> Claim(ClaimReq r) {
    lease.reset();
    return store->Claim(Context::Background(), std::move(r));
  }

  // While this is off, refusals about a reserved task or a lapsed lease go on with a passage that
  // begins "Kesh's daemon has not".
  bool judge = false;
  bool live = false;
  std::string capped = "ses_capped";
};

// Both children are separate processes with their own store on one file, so the single winner has
// to be settled through the database; a lock inside one process would not be enough. The race is
// run three times because one round could pass by lucky timing.
TEST_F(ClaimTest, TwoProcessesClaimingOneTaskLeaveOneAttempt) {
  Task("T-1");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    lease.reset();
    const std::string sessions[] = {"ses_a", "ses_b"};
    // 0 for the claim won, 1 for the refusal naming the winner.
    std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
      // A SQLite connection must not be carried across a fork, so each child opens its own.
      auto s = SQLite::Open(dir.Sub("work.db"));
      if (!s) return 3;
      ClaimReq r = Req("T-1", sessions[i]);
      auto got = (*s)->Claim(Context::Background(), r);
      if (got) return 0;
      // The loser must name the other session exactly: child 0 expects "already claimed by ses_b".
      // Code 2 marks any other refusal or error and code 3 a store that did not open, so a wrong
      // failure cannot pass for a lost race.
      return got.error().text() == "T-1 is already claimed by " + sessions[1 - i] + "." ? 1 : 2;
    });
    // Either child may win, so {1, 0} and {0, 1} must compare equal.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1}));
    // Attempts from earlier rounds are still in the table with ended_at set, so only open ones are
    // counted.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND ended_at IS NULL"), 1);
    // Back to ready for the next round.
    Run("UPDATE attempts SET ended_at = '" + stamp(K0()) + "', outcome = 'handed_off', "
        "lease_expires_at = NULL WHERE ended_at IS NULL");
    // Ending the attempt with plain SQL does not move the task's state, so that is put back
    // separately. Left active, the task would not be claimable in the next round.
    Run("UPDATE tasks SET state = 'ready'");
  }
}

// Each task is planted in a state that draws one particular refusal, and the table below pairs it
// with the sentence expected.
TEST_F(ClaimTest, RefusalsWriteNothing) {
  Task("T-1");                        // ready
  Task("T-2", "active");              // mine already
  Attempt("T-2", 1, "ses_me", true);
  Task("T-3", "ready", "github.com/octo/app", "reviewer");
  Task("T-4", "ready", "github.com/far/away");
  Task("T-5", "draft");
  Task("T-6", "ready");
  Run("UPDATE tasks SET reserved_for = 'ses_other' WHERE id = 'T-6'");
  Task("T-7", "active");
  // The lease ended at 09:59, a minute before the clock, yet the attempt has no ended_at. The
  // refusal expected for T-7 shows that a lapsed lease alone does not free a task.
  Attempt("T-7", 1, "ses_other", true, "", "", "builder", now - kMinute);
  Task("T-8", "completed");
  Task("T-9", "folded");
  Run("UPDATE tasks SET folded_into = 'T-1' WHERE id = 'T-9'");
  Task("T-10", "declined");
  Task("T-11", "waiting_for_human");
  Task("T-12", "blocked");
  // The claiming session does not hold T-1, so it may not take T-12 as part of a group.
  // HeldAndGroupClaims covers the opposite case.
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-12', 'T-1', 'task')");
  Task("T-13", "active");
  Attempt("T-13", 1, "ses_other", true);
  // A recorded exhausted capacity outranks the stated available.
  ASSERT_TRUE(db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'heartbeat', "
                       "'T-13', 'ses_tired', '{\"capacity\":\"exhausted\"}')",
                       stamp(K0())));
  // Being observed as capped outranks even a recorded "available". Both planted events belong to
  // T-13 while the cases claim T-1, so the recorded capacity is looked up by session and not by
  // task.
  ASSERT_TRUE(db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'claimed', "
                       "'T-13', 'ses_capped', '{\"capacity\":\"available\"}')",
                       stamp(K0())));

  // `change` edits a fresh request and `sentence` is the expected beginning of the answer. Cases
  // that break two rules pin the order of the checks: T-2 claimed while draining answers "you
  // already hold T-2", so holding is looked at before capacity.
  struct Case {
    const char* name;
    std::function<void(ClaimReq&)> change;
    std::string sentence;
  } cases[] = {
      {"no agent", [](ClaimReq& r) { r.Agent = " "; },
       "a claim needs an agent to be FOR, and this session is not bound to one — start it with "
       "`kesh run <agent>` or --agent."},
      {"no session", [](ClaimReq& r) { r.Session = ""; }, "a claim needs the claiming session's id."},
      {"already mine, even draining", [](ClaimReq& r) { r.Task = "T-2"; r.Capacity = "draining"; },
       "you already hold T-2 — attempt 1, yours while your session is alive. Carry on; no new "
       "attempt was opened."},
      {"draining", [](ClaimReq& r) { r.Capacity = "draining"; },
       "you declared draining — finish or hand off. ses_me cannot take T-1."},
      {"exhausted recorded", [](ClaimReq& r) { r.Session = "ses_tired"; },
       "ses_tired has reached its plan's usage limit — it cannot claim T-1."},
      {"capped with available recorded", [](ClaimReq& r) { r.Session = "ses_capped"; },
       "builder reports available; its session is capped — treating as exhausted. ses_capped has "
       "reached its plan's usage limit — it cannot claim T-1."},
      {"another agent's", [](ClaimReq& r) { r.Task = "T-3"; },
       "T-3 is reviewer's work, not builder's."},
      {"homes outside the fence", [](ClaimReq& r) { r.AgentHomes = {"github.com/x/y"}; },
       "builder cannot claim T-1 here: this session is standing in github.com/octo/app, and "
       "builder is declared in github.com/x/y."},
      {"no repository", [](ClaimReq& r) { r.Repository = ""; r.AgentHomes = {"github.com/x/y"}; },
       "builder cannot claim T-1 here: this session is standing in no repository Kesh can place, "
       "and builder is declared in github.com/x/y."},
      {"outside the fence", [](ClaimReq& r) { r.Task = "T-4"; },
       "T-4 is builder's work in github.com/far/away, not builder's in github.com/octo/app."},
      {"a draft", [](ClaimReq& r) { r.Task = "T-5"; },
       "T-5 is a draft — it waits for the owner's yes and can be claimed once it is filed."},
      {"held for another, judge off", [](ClaimReq& r) { r.Task = "T-6"; },
       "T-6 is held for ses_other, which asked the question it was waiting on. It is offered to "
       "that session first; when that session ends the hold is released. Kesh's daemon has not"},
      {"active, lease ended", [](ClaimReq& r) { r.Task = "T-7"; },
       "T-7 is already claimed by ses_other. Kesh's daemon has not"},
      {"active", [](ClaimReq& r) { r.Task = "T-13"; }, "T-13 is already claimed by ses_other."},
      {"closed", [](ClaimReq& r) { r.Task = "T-8"; }, "T-8 is closed — it completed already."},
      {"folded", [](ClaimReq& r) { r.Task = "T-9"; },
       "T-9 was folded into T-1 — its work goes on there; claim T-1 instead."},
      {"declined", [](ClaimReq& r) { r.Task = "T-10"; },
       "T-10 was declined — your owner said not to file it, so there is nothing to claim."},
      {"waiting", [](ClaimReq& r) { r.Task = "T-11"; },
       "T-11 is waiting on a question — if you already have the answer, record it first with "
       "`work answer`."},
      {"blocked, not held", [](ClaimReq& r) { r.Task = "T-12"; },
       "T-12 is blocked by T-1 — it becomes claimable when they finish, or by the session that "
       "holds every one of them (this session does not hold T-1)."},
  };
  // The baselines are taken after planting, so they already include three attempts and two events.
  // Any difference later comes from a refused claim.
  const int64_t attempts = Count("SELECT COUNT(*) FROM attempts");
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimReq r = Req("T-1");
    c.change(r);
    auto got = Claim(r);
    ASSERT_FALSE(got);
    const Refusal* refusal = AsRefusal(got.error());
    ASSERT_NE(refusal, nullptr) << got.error().text();
    EXPECT_TRUE(refusal->sentence.starts_with(c.sentence)) << refusal->sentence;
    // The refusal carries the task that was asked for, even where its sentence points elsewhere:
    // the claim of T-9 is answered with advice to claim T-1 but still reports T-9.
    EXPECT_EQ(refusal->task, r.Task);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts"), attempts);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
    // No claim succeeds anywhere in this test, so the expected count is zero and needs no
    // baseline.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.claim'"), 0);
  }

  // With the judge on, the hold's sentence stands alone.
  judge = true;
  // Needed because `judge` reaches the store only through Configure.
  Reopen();
  auto held = Claim(Req("T-6"));
  ASSERT_FALSE(held);
  // Matching the end shows that no daemon passage follows; the prefix match used in the table
  // could not show that.
  EXPECT_TRUE(held.error().text().ends_with("when that session ends the hold is released."))
      << held.error().text();
}

// Three ended attempts make the new one number 4. Its answer gathers what the next session needs:
// how to keep the claim, the checkpoint and the answered question.
TEST_F(ClaimTest, AClaimOpensTheNextAttemptAndHandsBackWhatToRead) {
  Task("T-1");
  Attempt("T-1", 1, "s1", false);
  // The only earlier attempt with a checkpoint. Attempt 3 is newer but left none, so the claim has
  // to look back past it to /w/one.
  Attempt("T-1", 2, "s2", false, "handed_off", "/w/one");
  Attempt("T-1", 3, "s3", false, "failed");
  ASSERT_TRUE(db().Run(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
      "answer, answered_at, answered_via, recommended, satisfied_by_url, satisfied_by_repo, "
      "satisfied_by_number, satisfied_by_state) VALUES ('T-1', 'Which port?', 's2', ?, 'words', '', "
      "'8080', ?, 'app', '', '', '', '', '')",
      stamp(K0()), stamp(K0() + kMinute)));
  auto got = Claim(Req("T-1"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Attempt, 4);
  EXPECT_EQ(got->Task.State, "active");
  // The request names no lease, so the default length applies, counted from the fixture's clock.
  EXPECT_EQ(got->LeaseExpiresAt, now + kDefaultLease);
  EXPECT_EQ(got->Sentence,
            "claimed T-1 as attempt 4. Kesh cannot vouch for this session yet, so heartbeat every "
            "few minutes to keep it. checkpoint: /w/one — on feature@abc1234 — read it first. the "
            "answer to \"Which port?\" is: 8080");
  auto st = db().PrepareUncached("SELECT actor, data FROM events WHERE kind = 'claimed'");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "ses_me");
  // The JSON is compared as text, so key order and spacing count, and a field added to a plain
  // claim's event fails here. The agent is recorded as "builder", not as the " Builder " that was
  // sent.
  EXPECT_EQ(st->Text(1), "{\"agent\":\"builder\",\"attempt\":4,\"capacity\":\"available\","
                         "\"lease_expires_at\":\"" + stamp(now + kDefaultLease) + "\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.claim'"), 1);

  // The largest lease saturates at the end of time instead of wrapping round.
  Task("T-2");
  ClaimReq huge = Req("T-2");
  // Added to `now`, this would overflow the clock's range.
  huge.Lease = Duration::max();
  auto far = Claim(huge);
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_EQ(far->LeaseExpiresAt, Time::max());
  EXPECT_GT(far->LeaseExpiresAt, now);
}

// A reservation for the claiming session and a hold on every blocker each open a task that would
// be refused to another session.
TEST_F(ClaimTest, HeldAndGroupClaims) {
  live = true;
  Reopen();
  Task("T-1", "ready");
  Run("UPDATE tasks SET reserved_for = 'ses_me' WHERE id = 'T-1'");
  auto held = Claim(Req("T-1"));
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(held->Held);
  // The claim uses up the reservation, so the returned task is no longer held for anyone, while
  // the `Held` flag still tells that it was.
  EXPECT_EQ(held->Task.ReservedFor, "");
  EXPECT_NE(held->Sentence.find("It is yours while your session is alive. this task was held for "
                                "you — it is the continuation of your own question"),
            std::string::npos)
      << held->Sentence;

  // T-3 waits on T-1 (held above as "builder") and on T-2, held under
  // another spelling of the agent's name: the group is claimable.
  Task("T-2", "active");
  Attempt("T-2", 1, "ses_me", true, "", "", "BUILDER");
  Task("T-3", "blocked");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-3', 'T-1', "
      "'task'), ('T-3', 'T-2', 'task')");
  auto group = Claim(Req("T-3"));
  ASSERT_TRUE(group) << group.error().text();
  // Holding only one of the two blockers would not do: the refusal sentence for a blocked task
  // asks for a session that holds every one of them.
  EXPECT_EQ(group->Group, (std::vector<std::string>{"T-1", "T-2"}));
  EXPECT_TRUE(group->Sentence.ends_with(
      " T-3 was claimed as part of the group this session holds: it waits on T-1, T-2, which this "
      "session holds — finish those first."))
      << group->Sentence;
  // json_extract gives NULL for an absent key, so this counts claims that recorded a group and no
  // held flag. Of the two claims made here, only that of T-3 qualifies.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'claimed' AND "
                  "json_extract(data, '$.group') IS NOT NULL AND json_extract(data, '$.held') IS NULL"),
            1);
}

// Thirty addenda are planted, one more than once unusual: 26 was found while working another task,
// 27 has no agent, 28 is too long, 29 comes from a fold and 30 is a finding. The rest are plain
// notes, and the title number tells which is which.
TEST_F(ClaimTest, TheAddendaBlockKeepsTheNewestAndCutsLongWords) {
  Task("T-1");
  // One character more than the 4000 that are kept, so the cut is tested right at its edge.
  std::string long_words(4001, 'x');
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(db().Run(
        "INSERT INTO task_addenda (task_id, kind, title, summary, description, by_session, "
        "by_agent, discovered_from, at) VALUES ('T-1', ?, ?, 'a line\nand another', ?, 's', ?, ?, ?)",
        i == 30 ? "finding" : i == 29 ? "fold" : "note", "words " + std::to_string(i),
        i == 28 ? long_words : std::string(), i == 27 ? "" : "planner", i == 26 ? "T-9" : "",
        stamp(K0())));
  }
  auto got = Claim(Req("T-1"));
  ASSERT_TRUE(got) << got.error().text();
  // The claim returns all thirty; only the sentence is shortened.
  ASSERT_EQ(got->Addenda.size(), 30u);
  const std::string& s = got->Sentence;
  // The heading counts all 30 although the list starts at 7, since 24 are shown and 6 left out.
  // Entries keep their place in the full list, and each line of a summary is indented, including
  // those after a line break inside it.
  EXPECT_NE(s.find(" added since it was filed (30) — read these too:\n  7. \"words 7\" — added by planner:"
                   "\n     a line\n     and another"),
            std::string::npos)
      << s;
  // The dot matters: the closing line starts with "\n  6 more" and would match a search without
  // it.
  EXPECT_EQ(s.find("\n  6. "), std::string::npos);
  EXPECT_NE(s.find("\n  26. \"words 26\" — added by planner while working T-9:"), std::string::npos);
  EXPECT_NE(s.find("\n  27. \"words 27\" — added by a session with no agent:"), std::string::npos);
  // The note must follow exactly 4000 characters; if the last x had been kept, it would stand
  // between them and the search would fail.
  EXPECT_NE(s.find("\n     " + std::string(4000, 'x') + std::string(kCutNote)), std::string::npos);
  EXPECT_NE(s.find("\n  29. \"words 29\" — folded in from a folded task by planner:"), std::string::npos);
  // The number in brackets is the row's id, which a heartbeat sends back to tick the finding off.
  // It equals the place in the list here because the rows were inserted in order into an empty
  // table.
  EXPECT_NE(s.find("\n  30. [finding 30] \"words 30\" — found by planner:"), std::string::npos);
  EXPECT_TRUE(s.ends_with("\n  6 more — kesh work show T-1\n  Tick a finding off as you finish it: "
                          "send the number shown as `[finding N]` (not its place in the list) in "
                          "`findings_done` on a heartbeat, or on complete."))
      << s.substr(s.size() - 300);
  auto [kept, left_out] = BoundAddenda(got->Addenda);
  EXPECT_EQ(left_out, 6u);
  EXPECT_EQ(kept.front().Title, "words 7");
  // The kept list starts at "words 7", so index 21 is "words 28", the one with the long
  // description. The cut note adds to the 4000 and is not counted within them.
  EXPECT_EQ(RuneCount(kept[21].Description), 4000 + RuneCount(kCutNote));
  // With no addenda there is no heading either, so a claim's sentence gains nothing.
  EXPECT_EQ(AddendaText("T-1", {}), "");
}

using HeartbeatTest = ClaimTest;

// The claim at 10:00 for two hours runs to 12:00. A heartbeat at 10:01 for ten minutes moves the
// end to 10:11, so a heartbeat replaces the lease end and can bring it nearer.
TEST_F(HeartbeatTest, RenewsTheHeldAttemptAndKeepsTheDeclaredCapacity) {
  Task("T-1");
  ClaimReq long_claim = Req("T-1");
  long_claim.Lease = 2 * kHour;
  ASSERT_TRUE(Claim(long_claim));
  now += kMinute;
  // In order: task, session, capacity, lease length and the ids of findings done. Elsewhere an
  // empty capacity and `{}` for the lease leave both unstated.
  HeartbeatReq beat{"T-1", "ses_me", "draining", 10 * kMinute, {}};
  auto got = store->Heartbeat(Context::Background(), beat);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->LeaseExpiresAt, now + 10 * kMinute) << "earlier than the old end, still renewed";
  EXPECT_EQ(got->Capacity, "draining");
  EXPECT_EQ(got->Sentence,
            "noted on T-1. Kesh cannot vouch for this session yet, so heartbeat every few minutes "
            "to keep it. you are draining: finish a small safe piece or hand off. no new work "
            "will be offered.");
  // A later "available" does not lower the recorded word.
  now += kMinute;
  beat.Capacity = "available";
  // A zero length asks for the default lease, not for one that ends at once.
  beat.Lease = Duration::zero();
  got = store->Heartbeat(Context::Background(), beat);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Capacity, "draining");
  EXPECT_EQ(got->LeaseExpiresAt, now + kDefaultLease);
  // Checks the stored row as well as the answer, so a renewal that was only reported would fail.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE lease_expires_at = '" +
                  stamp(now + kDefaultLease) + "'"),
            1);
  // Both heartbeats are counted, also the one that said "available": the event records the
  // capacity in force, not the word that was sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'heartbeat' AND "
                  "json_extract(data, '$.capacity') = 'draining' AND json_extract(data, '$.attempt') = 1"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.heartbeat'"), 2);
}

// Ticking is all or nothing: one bad id refuses the whole heartbeat, and neither an event nor a
// tick is left behind.
TEST_F(HeartbeatTest, FindingsAreTickedOffOrTheWholeHeartbeatIsRefused) {
  Task("T-1");
  Task("T-2");
  ASSERT_TRUE(Claim(Req("T-1")));
  ASSERT_TRUE(Claim(Req("T-2")));
  const std::string before = std::to_string(Count("SELECT COUNT(*) FROM events"));
  auto none = store->Heartbeat(Context::Background(), HeartbeatReq{"T-2", "ses_me", "", {}, {4}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "T-2 has no findings to tick off — findings_done is for a task Kesh made from several "
            "findings. Nothing was recorded.");
  // Ids 10, 11 and 12 are set by hand so that they differ from the places 1 to 3. Finding 10 is
  // planted as done; for the other two NULLIF turns the empty string into NULL.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db().Run("INSERT INTO task_addenda (id, task_id, kind, title, at, done_at) VALUES "
                         "(?, 'T-1', 'finding', ?, ?, NULLIF(?, ''))",
                         10 + i, "finding " + std::to_string(i), stamp(K0()),
                         i == 0 ? stamp(K0()) : std::string()));
  }
  auto unknown = store->Heartbeat(Context::Background(), HeartbeatReq{"T-1", "ses_me", "", {}, {12, 99}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "99 is not a finding of T-1; its findings are 10, 11, 12. Nothing was recorded.");
  EXPECT_EQ(std::to_string(Count("SELECT COUNT(*) FROM events")), before);
  // Finding 12 was valid but came together with 99, so it stays open; the one row counted is
  // finding 10, planted as done.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_addenda WHERE done_at IS NOT NULL"), 1);

  // 12 is newly ticked and 10 was done before, which makes 2 of 3. Sending a finding again is
  // accepted and not counted twice.
  auto ticked = store->Heartbeat(Context::Background(), HeartbeatReq{"T-1", "ses_me", "", {}, {12, 10}});
  ASSERT_TRUE(ticked) << ticked.error().text();
  EXPECT_TRUE(ticked->Sentence.ends_with(" 2 of 3 findings done.")) << ticked->Sentence;
  ASSERT_TRUE(ticked->Findings);
  EXPECT_EQ(*ticked->Findings, (FindingsTally{2, 3}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'finding_done' AND "
                  "json_extract(data, '$.finding') = 12 AND json_extract(data, '$.title') = 'finding 2'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'finding_done'"), 1)
      << "a finding done before gets no second event";
}

// A heartbeat from a session without a live attempt is refused with the reason it holds nothing,
// read from how its attempt ended and from any question it asked.
TEST_F(HeartbeatTest, ASessionHoldingNothingIsToldWhy) {
  // An `ended_by` text that starts with this constant is reported as the usage limit; another text
  // is reported as the session having ended.
  std::string limit(kUsageLimitProof);
  limit += "2026-05-01T09:30:00Z, and it never came back";
  // The rows also pin the fallbacks: spaces around `ended_by` are trimmed, an attempt without that
  // proof is explained by its note, and an answer by a rule with an empty id is put down to "rule
  // (unnamed)".
  struct Case {
    const char* name;
    // Runs after the tables are emptied and T-1 is filed anew, so it adds only what sets its case
    // apart.
    std::function<void(ClaimTest&)> plant;
    std::string session;
    std::string sentence;
  } cases[] = {
      {"expired at the usage limit",
       [&](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "expired"); t.Run("UPDATE attempts SET ended_by = '" + limit + "'"); },
       "ses_me",
       "your claim on T-1 ended — Kesh's daemon ended attempt 1 at your session's usage limit: " +
           limit + " — call `work available` again rather than keep working a lost claim."},
      {"expired with another proof",
       [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "expired"); t.Run("UPDATE attempts SET ended_by = ' its process exited '"); },
       "ses_me",
       "your claim on T-1 ended — Kesh's daemon ended attempt 1 with your session: its process "
       "exited — call `work available` again rather than keep working a lost claim."},
      {"expired with no proof",
       [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "expired"); t.Run("UPDATE attempts SET note = 'the lease ran out'"); },
       "ses_me",
       "your claim on T-1 ended and attempt 1 was closed (the lease ran out) — call `work "
       "available` again rather than keep working a lost claim."},
      {"answered by rule",
       [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "asked_human"); t.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via, rule_id) VALUES ('T-1', 'q', 'ses_me', '" + stamp(K0()) + "', 'yes', '" + stamp(K0()) + "', 'rule', '')"); },
       "ses_me",
       "your question on T-1 was already answered (by rule (unnamed): “yes”) — continue with `work claim T-1`."},
      {"answered by a merge",
       [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "asked_human"); t.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via) VALUES ('T-1', 'q', 'ses_me', '" + stamp(K0()) + "', 'merged', '" + stamp(K0()) + "', 'event')"); },
       "ses_me", "your question on T-1 was already answered (by a merge: “merged”)"},
      {"answered by a person",
       [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "asked_human"); t.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via, answered_by) VALUES ('T-1', 'q', 'ses_me', '" + stamp(K0()) + "', 'go', '" + stamp(K0()) + "', 'app', 'ada')"); },
       "ses_me", "your question on T-1 was already answered (by ada: “go”)"},
      {"answered through a door",
       [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "asked_human"); t.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via) VALUES ('T-1', 'q', 'ses_me', '" + stamp(K0()) + "', 'go', '" + stamp(K0()) + "', 'cli')"); },
       "ses_me", "your question on T-1 was already answered (via cli: “go”)"},
      {"question still open",
       [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "asked_human"); t.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES ('T-1', 'q', 'ses_me', '" + stamp(K0()) + "')"); },
       "ses_me",
       "T-1 is waiting on a question you asked — if you already have the answer, record it first "
       "with `work answer`."},
      {"held by another session", [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_other", true); },
       "ses_me", "T-1 is claimed by ses_other, not by ses_me."},
      {"never claimed, no session", [](ClaimTest&) {}, "",
       "T-1 is not claimed by this session — claim it first with `work claim T-1`."},
      {"an earlier attempt of its own", [](ClaimTest& t) { t.Attempt("T-1", 1, "ses_me", false, "completed"); },
       "ses_me", "your attempt 1 on T-1 already ended (completed)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one database and reuse T-1 and attempt 1, so leftovers would clash or change the
    // reason given. Questions and attempts name a task and are removed before it.
    Run("DELETE FROM human_requests");
    Run("DELETE FROM attempts");
    Run("DELETE FROM tasks");
    Task("T-1");
    c.plant(*this);
    // Events are not cleared between cases, so the baseline is taken afresh each time, after
    // planting.
    const int64_t events = Count("SELECT COUNT(*) FROM events");
    lease.reset();
    auto got = store->Heartbeat(Context::Background(), HeartbeatReq{"T-1", c.session, "", {}, {}});
    ASSERT_FALSE(got);
    const Refusal* r = AsRefusal(got.error());
    ASSERT_NE(r, nullptr) << got.error().text();
    EXPECT_EQ(r->task, "T-1");
    EXPECT_TRUE(r->sentence.starts_with(c.sentence)) << r->sentence;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  }
  // T-1 is folded into itself, so following the chain of folds must stop at a loop. The fold is
  // reported even though the last case left this session an ended attempt, which would otherwise
  // be the reason given.
  Run("UPDATE tasks SET state = 'folded', folded_into = 'T-1'");
  lease.reset();
  auto folded = store->Heartbeat(Context::Background(), HeartbeatReq{"T-1", "ses_me", "", {}, {}});
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().text(), "T-1 was folded into T-1 — nobody holds T-1 now; its work goes on on T-1.");
}

using FinishTest = ClaimTest;

// The steps run on one database and build on each other: T-9 stays open until late in the test
// because T-4 is checked against it twice.
TEST_F(FinishTest, TheHoldersFinishAndItsRefusals) {
  Task("T-1");
  Task("T-2");
  Task("T-3", "blocked");
  Task("T-4", "blocked");
  Task("T-9");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-3', 'T-1', 'task'), "
      "('T-4', 'T-1', 'task'), ('T-4', 'T-9', 'task')");
  ASSERT_TRUE(Claim(Req("T-1")));
  // The last four fields are the checkpoint's path, branch and commit, then the session's words. A
  // path of spaces counts as none. Neither this refusal nor the next ends the attempt, since T-1
  // can still be completed afterwards.
  auto blank = store->Handoff(Context::Background(), HandoffReq{"T-1", "ses_me", "  ", "", "", ""});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().text().starts_with("a handoff names the checkpoint the next session reads"));
  auto silent = store->Fail(Context::Background(), FailReq{"T-1", "ses_me", " "});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "a failure states its reason — T-1 cannot be failed silently.");

  // T-3 waits only on T-1 and is released; T-4 also waits on the open T-9.
  auto done = store->Complete(Context::Background(), CompleteReq{"T-1", "ses_me", {"a.md"}, "merged", {}});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->State, "completed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-3' AND state = 'ready'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-4' AND state = 'blocked'"), 1);
  auto st = db().PrepareUncached("SELECT actor, json_extract(data, '$.sentence') FROM events WHERE kind = 'unblocked'");
  ASSERT_TRUE(st && *st->Step());
  // The actor of an unblocked event is the task that finished, not the session that finished it.
  EXPECT_EQ(st->Text(0), "T-1");
  EXPECT_EQ(st->Text(1), "T-1 (title of T-1), which blocked this, completed: merged.");
  // A second row would be an event for T-4, which is still blocked by T-9 and must not be told
  // otherwise.
  EXPECT_FALSE(*st->Step());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'completed' AND "
                  "json_extract(data, '$.attempt') = 1 AND json_extract(data, '$.outputs[0]') = 'a.md'"),
            1);
  // A repeated finish finds nothing held.
  auto again = store->Complete(Context::Background(), CompleteReq{"T-1", "ses_me", {}, "", {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "your attempt 1 on T-1 already ended (completed).");

  // T-4 waits on T-9: completing T-4 is refused, failing it is allowed.
  Run("UPDATE tasks SET state = 'ready' WHERE id = 'T-4'");
  // T-4 was set to ready by hand because this session does not hold T-9; as a blocked task it
  // would be refused.
  ASSERT_TRUE(Claim(Req("T-4")));
  Run("UPDATE tasks SET state = 'active' WHERE id = 'T-4'");
  auto early = store->Complete(Context::Background(), CompleteReq{"T-4", "ses_me", {}, "", {}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "T-4 waits on T-9, which is still open — complete T-9 first.");
  // A handoff leaves it blocked while T-9 is open.
  auto back = store->Handoff(Context::Background(), HandoffReq{"T-4", "ses_me", "/w/four", "b", "", ""});
  ASSERT_TRUE(back) << back.error().text();
  // The state after a handoff follows from the blockers still open, so T-4 does not go back to the
  // ready it was claimed from.
  EXPECT_EQ(back->State, "blocked");
  ASSERT_TRUE(Claim(Req("T-9")));
  ASSERT_TRUE(store->Fail(Context::Background(), FailReq{"T-9", "ses_me", "no longer needed"}));
  // A blocker that fails releases its dependents just as one that completes does.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-4' AND state = 'ready'"), 1);

  // Holding a dependent blocks the handoff; waiting on a question blocks
  // completing, not failing.
  Task("T-20");
  Task("T-21", "active");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-21', 'T-20', 'task')");
  ASSERT_TRUE(Claim(Req("T-20")));
  // Held under another spelling of the agent's name, and it must still count as held by the same
  // session when T-20 is handed off.
  Attempt("T-21", 1, "ses_me", true, "", "", "BUILDER");
  auto held = store->Handoff(Context::Background(), HandoffReq{"T-20", "ses_me", "/w", "", "", ""});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(),
            "T-20 cannot be handed off while you hold T-21, which waits on it — hand off T-21 "
            "first (the last task of your group first).");
  // Set by hand while the attempt stays open, so the holder's own finish meets a waiting task.
  Run("UPDATE tasks SET state = 'waiting_for_human' WHERE id = 'T-20'");
  auto waiting = store->Complete(Context::Background(), CompleteReq{"T-20", "ses_me", {}, "", {}});
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().text().starts_with("T-20 is waiting on a question")) << waiting.error().text();
  // Succeeds although T-21 is still held, which had refused the handoff of the same task.
  auto failed = store->Fail(Context::Background(), FailReq{"T-20", "ses_me", "stuck"});
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->State, "failed");
}

// A result sent after the attempt expired is still taken. Whether it closes the task depends on
// whether another session has claimed it since.
TEST_F(FinishTest, LateResultsAfterTheLeaseExpired) {
  Task("T-1");
  Task("T-2", "blocked");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-2', 'T-1', 'task')");
  Attempt("T-1", 1, "ses_me", false, "expired");
  Run("UPDATE attempts SET ended_by = 'its process exited', note = 'lease ran out'");
  // Nobody re-claimed it: the late completion closes it and releases T-2.
  auto closed = store->Complete(Context::Background(), CompleteReq{"T-1", "ses_me", {}, "it works", {}});
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->State, "completed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-2' AND state = 'ready'"), 1);
  // The attempt keeps its outcome "expired" and the late result is added to the note that was
  // there. The doubled apostrophe is SQL quoting for a single one in the stored text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND outcome = 'expired' AND note = "
                  "'lease ran out · a late completed arrived after Kesh''s daemon ended the attempt with its "
                  "session (its process exited): it works — nobody had re-claimed the task, so it closes with this result'"),
            1);
  // SQLite reads JSON true and false as 1 and 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'completed' AND json_extract(data, '$.late') = 1 "
                  "AND json_extract(data, '$.closes') = 1 AND json_extract(data, '$.superseded') = 0"),
            1);

  // Another session holds it now: only the history grows.
  Task("T-5");
  Attempt("T-5", 1, "ses_me", false, "expired");
  Attempt("T-5", 2, "ses_other", true);
  Run("UPDATE tasks SET state = 'active' WHERE id = 'T-5'");
  auto kept = store->Complete(Context::Background(), CompleteReq{"T-5", "ses_me", {}, "", {}});
  // The call succeeds without closing anything, so a caller has to read State to learn that T-5 is
  // still active under ses_other.
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->State, "active");
  // Here `closes` is absent from the event, not false, so the test is for NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-5' AND json_extract(data, '$.superseded') = 1 "
                  "AND json_extract(data, '$.closes') IS NULL"),
            1);
}

// T-1 leads to T-2 and T-2 to T-3. The late result has to follow both steps, because T-2 is folded
// too and can take no more work.
TEST_F(FinishTest, ALateResultOnAFoldedTaskIsRecordedOnceAtTheChainsEnd) {
  Task("T-1", "folded");
  Task("T-2", "folded");
  Task("T-3");
  Run("UPDATE tasks SET folded_into = 'T-2' WHERE id = 'T-1'");
  Run("UPDATE tasks SET folded_into = 'T-3' WHERE id = 'T-2'");
  Attempt("T-1", 1, "ses_me", false, "expired");
  const std::string want =
      "T-1 was folded into T-2 while you held it; your result is recorded on T-3. T-1 did not end "
      "with it — its work goes on on T-3.";
  // The same handoff is sent twice, as a session that retries after the refusal would do. Each
  // call must give the same answer, and the second must not add a second addendum.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    lease.reset();
    auto got = store->Handoff(Context::Background(), HandoffReq{"T-1", "ses_me", "/w/one", "feature", "abc", "half"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), want);
  }
  // The key joins "late", the folded task, the attempt's number and the outcome, so a repeat of
  // the same result meets the row already there. The title names T-2, the direct fold, while the
  // row sits on T-3.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_addenda WHERE task_id = 'T-3' AND kind = 'add_to' AND "
                  "from_task = 'T-1' AND idempotency_key = 'late|T-1|1|handed_off' AND title = "
                  "'late result on T-1, folded into T-2'"),
            1);
  // The description carries the words, the attempt with its session and agent, and the checkpoint,
  // so a reader of T-3 need not look up T-1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_addenda WHERE description = 'a late handed_off arrived after "
                  "the attempt ended: half — attempt 1 by ses_me (builder). checkpoint: /w/one — on feature@abc.'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'addendum_added' AND task_id = 'T-3'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'handed_off' AND task_id = 'T-1' AND "
                  "json_extract(data, '$.recorded_on') = 'T-3'"),
            2) << "the folded task's history grows on each call";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.handed_off'"), 2)
      << "the late record commits before the refusal";
}

TEST_F(FinishTest, TheRoadEndToEndLeavesOneJournalRowPerVerb) {
  Draft d;
  d.Title = "Tidy the build";
  d.Summary = "Builds will be quicker to read.";
  d.Assignment = "builder";
  d.Repository = "github.com/octo/app";
  d.BySession = "ses_me";
  d.IdempotencyKey = "road";
  auto filed = store->Create(Context::Background(), d);
  ASSERT_TRUE(filed) << filed.error().text();
  // Opened after the task was filed, so the tail is set back to position 0; otherwise the create
  // might lie behind its starting point.
  auto tail = store->core().OpenJournalTail();
  ASSERT_TRUE(tail) << tail.error().text();
  (*tail)->StartAt(0);
  ASSERT_TRUE(Claim(Req(filed->ID)));
  ASSERT_TRUE(store->Heartbeat(Context::Background(), HeartbeatReq{filed->ID, "ses_me", "", {}, {}}));
  ASSERT_TRUE(store->Complete(Context::Background(), CompleteReq{filed->ID, "ses_me", {}, "", {}}));
  auto batch = (*tail)->Poll(100);
  ASSERT_TRUE(batch) << batch.error().text();
  std::vector<std::string> kinds;
  int64_t last_rev = 0;
  for (const journal::Row& row : batch->rows) {
    // Pruning is not one of the four verbs under test, so its rows are left out before the entity
    // and order are checked.
    if (row.kind == "work.pruned") continue;
    kinds.push_back(row.kind);
    EXPECT_EQ(row.entity, filed->ID) << row.kind;
    // Starting from 0, each row must carry a higher revision than the one before, which lets a
    // reader put the changes of one task in order.
    EXPECT_GT(row.entity_rev, last_rev) << row.kind;
    last_rev = row.entity_rev;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"work.create", "work.claim", "work.heartbeat", "work.completed"}));
  // The last revision is the id of the newest event, which ties a journal row to the events its
  // verb wrote.
  EXPECT_EQ(last_rev, Count("SELECT MAX(id) FROM events"));
  ASSERT_TRUE((*tail)->Close());
}

}  // namespace
}  // namespace kesh::work

namespace kesh::work {
namespace {

using FinishRefsTest = ClaimTest;

// The pull request is named twice, as an output with capitals and in the words in lower case with
// a comma after it, and must give one row. "#12" names no repository, and none is filled in from
// the task.
TEST_F(FinishRefsTest, PullRequestsInTheWordsAreTheSessionsOwnRefs) {
  Task("T-1");
  ASSERT_TRUE(Claim(Req("T-1")));
  lease.reset();
  auto done = store->Complete(Context::Background(),
                              CompleteReq{"T-1", "ses_me", {"https://github.com/Acme/Shop/pull/9"},
                                          "fixed in https://github.com/acme/shop/pull/9, see #12", {}});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_refs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_refs WHERE task_id = 'T-1' AND kind = 'pull_request' AND "
                  "repo = 'github.com/acme/shop' AND id = '9' AND source = 'session'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'touched' AND task_id = 'T-1' AND actor = 'ses_me' "
                  "AND json_extract(data, '$.source') = 'session'"),
            1);

  // Words naming no pull request write no touched event.
  Task("T-2");
  ASSERT_TRUE(Claim(Req("T-2")));
  lease.reset();
  ASSERT_TRUE(store->Complete(Context::Background(), CompleteReq{"T-2", "ses_me", {}, "see #12", {}}));
  // Still the one event from T-1; completing T-2 added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'touched'"), 1);
}

// The handoff is refused because T-1 is folded, yet the pull request in its words is recorded, on
// T-2 where the work goes on.
TEST_F(FinishRefsTest, AFoldedTasksPullRequestGoesToTheSurvivor) {
  Task("T-1", "folded");
  Task("T-2");
  Run("UPDATE tasks SET folded_into = 'T-2' WHERE id = 'T-1'");
  Attempt("T-1", 1, "ses_me", false, "expired");
  lease.reset();
  auto got = store->Handoff(Context::Background(),
                            HandoffReq{"T-1", "ses_me", "/w/one", "feature", "abc", "opened https://github.com/acme/shop/pull/10"});
  ASSERT_FALSE(got);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_refs WHERE task_id = 'T-2' AND id = '10' AND source = 'session'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_refs WHERE task_id = 'T-1'"), 0);
}

}  // namespace
}  // namespace kesh::work
