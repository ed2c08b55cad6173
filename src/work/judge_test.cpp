/*
 * Checks how the judge settles lapsed attempts, reserved tasks and worker slots from verdicts
 * supplied by the test. The fixture wires the store's verdict callbacks to maps; a test claims or
 * reserves with the real calls, moves `now` forward, fills the maps and runs a pass. Results are
 * read back with SQL from attempts, tasks, worker_slots, events and journal. Hooks that run inside
 * the callbacks let a second handle write to the same file in the middle of a pass.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"
#include "work/core/verdicts.h"

namespace kesh::work {
namespace {

Time JudgeK0() { return FromCivil(2026, 8, 1, 9, 0); }

class JudgeTest : public testdata::StoreFixture {
 public:
  JudgeTest() : StoreFixture(JudgeK0()) {}
  // The callbacks look at the maps on each call, so verdicts can change between passes. `judge` is
  // read only here, so changing it takes effect after Reopen.
  void Configure(Options& o) override {
    o.Judge = judge;
    o.WorkerSlots = 16;
    o.SessionVerdicts = [this](const std::vector<std::string>& ids) {
      // Counts calls, not sessions, so a test can tell one batched question from one per attempt.
      ++verdictCalls;
      if (duringVerdicts) duringVerdicts();
      std::map<std::string, Verdict> out;
      for (const std::string& id : ids) {
        // A session that is not in the map gets no entry at all. That is "no verdict", which the
        // judge treats differently from an "unseen" verdict.
        if (auto v = verdicts.find(id); v != verdicts.end()) out[id] = v->second;
      }
      return out;
    };
    o.HelperVerdicts = [this](const std::vector<SlotRef>& refs) {
      ++helperCalls;
      if (duringHelperVerdicts) duringHelperVerdicts();
      std::map<std::string, Verdict> out;
      for (const SlotRef& r : refs) {
        if (auto v = slotVerdicts.find(r.ID); v != slotVerdicts.end()) out[r.ID] = v->second;
      }
      return out;
    };
  }
  std::string Reserved(const std::string& session) {
    lease.reset();
    ReserveSlotReq r;
    r.Session = session;
    r.Agent = "kesh-coordinator";
    auto got = store->Capabilities().slots->ReserveSlot(Context::Background(), r);
    EXPECT_TRUE(got) << got.error().text();
    return got ? got->ID : "";
  }
  std::string Text(const std::string& sql) {
    auto st = db().Prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return "";
    auto row = st->Step();
    return row && *row ? st->Text(0) : "<none>";
  }
  // A task the session claimed with the real verbs.
  std::string Claimed(const std::string& session) {
    lease.reset();
    Draft d;
    d.Title = "work of " + session;
    d.Summary = "Something gets better.";
    d.Assignment = "builder";
    d.Repository = "github.com/octo/app";
    d.BySession = "ses_filer";
    // The counter keeps the keys distinct, so each Create files a new task instead of being taken
    // as a repeat of an earlier one.
    d.IdempotencyKey = "judge-" + std::to_string(++filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    ClaimReq r;
    r.Task = t->ID;
    r.Repository = d.Repository;
    r.Session = session;
    r.Agent = "builder";
    auto c = store->Claim(Context::Background(), r);
    EXPECT_TRUE(c) << c.error().text();
    return t->ID;
  }
  // A zero deadline lets the pass run to its end; a positive one can cut it short.
  JudgeResult Pass(Duration deadline = Duration::zero()) {
    lease.reset();
    return store->Capabilities().judge->JudgeHolds(Context::Background(), now, deadline);
  }

  bool judge = true;
  std::map<std::string, Verdict> verdicts;
  std::function<void()> duringVerdicts;
  std::map<std::string, Verdict> slotVerdicts;
  std::function<void()> duringHelperVerdicts;
  int helperCalls = 0;
  int verdictCalls = 0;
  int filed = 0;
};

TEST_F(JudgeTest, ExpiredLeasesFollowTheVerdictNotTheClock) {
  const std::string alive = Claimed("ses_alive");
  const std::string gone = Claimed("ses_gone");
  const std::string blocked = Claimed("ses_gone2");
  const std::string blocker = Claimed("ses_other");
  const std::string quiet = Claimed("ses_unseen");
  const std::string silent = Claimed("ses_none");
  // The blocker is still open and its holder is alive, so when the blocked task loses its attempt
  // it must go back to "blocked" and not to "ready".
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + blocked + "', '" + blocker +
      "', 'task')");
  now += 5 * kMinute;
  lease.reset();
  // Only this attempt gets a heartbeat, at 09:05. Its ending note names that time, while the note
  // of the blocked task, which had none, falls back to the start at 09:00.
  ASSERT_TRUE(store->Heartbeat(Context::Background(), HeartbeatReq{gone, "ses_gone", "", {}, {}}));
  const Time beat = now;
  const std::string beatLease = Text("SELECT lease_expires_at FROM attempts WHERE task_id = '" + gone + "'");
  now += 40 * kMinute;
  // Makes the quiet attempt look kept at 09:35. At 09:45 its silence is ten minutes, under the
  // thirty its "unseen" verdict requires.
  Run("UPDATE attempts SET kept_at = '" + stamp(now - 10 * kMinute) + "' WHERE task_id = '" + quiet + "'");
  verdicts = {
      {"ses_alive", {"alive", "", "", now, {}}},
      {"ses_gone", {"ended", "its process exited", "exit", now, {}}},
      {"ses_gone2", {"ended", "its process exited", "exit", now, {}}},
      {"ses_other", {"alive", "", "", now, {}}},
      {"ses_unseen", {"unseen", "", "", now, 30 * kMinute}},
  };
  // The baseline for counting what the pass adds: one event for each of the two ended attempts and
  // none for kept or undecided ones.
  const int64_t eventsBefore = Count("SELECT COUNT(*) FROM events");
  JudgeResult r = Pass();
  ASSERT_FALSE(r.Err) << r.Err->text();
  // Six attempts are due, yet the sessions are asked about in one call.
  EXPECT_EQ(verdictCalls, 1);
  EXPECT_EQ(r.Ended, (std::vector<std::string>{gone, blocked}));

  // Keeping an attempt alive marks it kept and gives it a full new lease from the time of the
  // pass.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = '" + alive + "' AND ended_at IS NULL AND kept = 1 "
                  "AND kept_at = '" + stamp(now) + "' AND lease_expires_at = '" + stamp(now + kDefaultLease) + "'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = '" + alive + "'") , 2) << "created and claimed only";

  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + gone + "'"), "ready");
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + blocked + "'"), "blocked");
  EXPECT_EQ(Text("SELECT outcome || '|' || ended_by || '|' || note FROM attempts WHERE task_id = '" + gone + "'"),
            "expired|its process exited|" + EndingWords("its process exited") + "; the last heartbeat was at " +
                FormatRFC3339(beat));
  EXPECT_EQ(Text("SELECT note FROM attempts WHERE task_id = '" + blocked + "'"),
            EndingWords("its process exited") + "; the attempt never heartbeat after it started at " +
                FormatRFC3339(JudgeK0()));
  // The actor is the session that lost the attempt, while data.by names the process that judged it
  // and data.rule carries the verdict's rule.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'lease_expired' AND task_id = '" + gone +
                  "' AND actor = 'ses_gone' AND json_extract(data, '$.by') = '" + journal::Writer() +
                  "' AND json_extract(data, '$.rule') = 'exit' AND json_extract(data, '$.attempt') = 1"),
            1);
  (void)beatLease;

  // Kept ten minutes ago with a thirty-minute span: not silent, so it stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = '" + quiet + "' AND ended_at IS NULL"), 1);
  // No verdict at all: the clock alone ends nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = '" + silent + "' AND ended_at IS NULL AND kept = 0"),
            1);
  const int64_t notes = Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.lease_sweep' AND entity IN ('" + quiet +
                              "', '" + silent + "')");
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), eventsBefore + 2);

  // A second pass says nothing new about the undecided ones.
  JudgeResult again = Pass();
  ASSERT_FALSE(again.Err) << again.Err->text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.lease_sweep' AND entity IN ('" + quiet + "', '" +
                  silent + "')"),
            notes);
}

TEST_F(JudgeTest, ARenewalDuringTheVerdictsWinsOverTheJudge) {
  for (const char* state : {"ended", "alive"}) {
    SCOPED_TRACE(state);
    const std::string t = Claimed(std::string("ses_beat_") + state);
    now += 20 * kMinute;
    verdicts = {{std::string("ses_beat_") + state, {state, "its process exited", "exit", now, {}}}};
    // Runs after the judge has picked its due attempts and before it acts on the answer. The
    // heartbeat through a second handle makes that choice stale. A failed ASSERT in here leaves
    // only the lambda, and the pass carries on.
    duringVerdicts = [&, t, state] {
      Options same;
      same.Now = [this] { return now; };
      auto other = SQLite::Open(dir.Sub("work.db"), same);
      ASSERT_TRUE(other);
      ASSERT_TRUE((*other)->Heartbeat(Context::Background(),
                                      HeartbeatReq{t, std::string("ses_beat_") + state, "", {}, {}}));
    };
    JudgeResult r = Pass();
    duringVerdicts = nullptr;
    ASSERT_FALSE(r.Err) << r.Err->text();
    EXPECT_TRUE(r.Ended.empty());
    // kept = 0 shows that the new lease came from the heartbeat. Even an "alive" verdict must not
    // be written over a renewal that got there first.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = '" + t + "' AND ended_at IS NULL AND kept = 0 AND "
                    "lease_expires_at = '" + stamp(now + kDefaultLease) + "'"),
              1);
    EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + t + "'"), "active");
  }
}

TEST_F(JudgeTest, AnEndedHoldersHoldsAreReleased) {
  const std::string t = Claimed("ses_x");
  // Ends the attempt by hand so that the task is merely reserved. ses_held has no attempt of its
  // own, so the judge can learn of it only from reserved_for.
  Run("UPDATE attempts SET ended_at = '" + stamp(now) + "', outcome = 'handed_off', lease_expires_at = NULL");
  Run("UPDATE tasks SET state = 'ready', reserved_for = 'ses_held' WHERE id = '" + t + "'");
  now += kMinute;
  verdicts = {{"ses_held", {"ended", "its window closed", "exit", now, {}}}};
  JudgeResult r = Pass();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(Text("SELECT COALESCE(reserved_for, '') FROM tasks WHERE id = '" + t + "'"), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'hold_released' AND task_id = '" + t + "'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.hold_release'"), 1);
}

TEST_F(JudgeTest, TheStampMarksOnlyCleanPassesThatJudgedSomething) {
  const std::string t = Claimed("ses_q");
  now += 20 * kMinute;
  const std::string stampSQL = "SELECT COALESCE((SELECT value FROM meta WHERE key = 'judge_passed_at'), '<none>')";
  // Only "no_verdict": nothing is stamped.
  JudgeResult r = Pass();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(Text(stampSQL), "<none>");
  // Cut by a 1 ns deadline: the error names where it stopped, and no stamp.
  verdicts = {{"ses_q", {"alive", "", "", now, {}}}};
  r = Pass(Duration(1));
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err->text().find("work: the judge's pass stopped before " + t + " attempt 1"), std::string::npos)
      << r.Err->text();
  EXPECT_EQ(Text(stampSQL), "<none>");
  // The pass was cut before it reached the attempt, so even the "alive" verdict left no mark.
  EXPECT_EQ(Count("SELECT kept FROM attempts WHERE task_id = '" + t + "'"), 0);
  // A clean pass with a verdict stamps.
  r = Pass();
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(Text(stampSQL), stamp(now));

  // With the judge off, JudgeHolds does nothing and ExpireSweep only housekeeps.
  judge = false;
  Reopen();
  now += 30 * kMinute;
  verdictCalls = 0;
  // Pruning belongs to the housekeeping and may add its own rows, so those are left out of the
  // before and after counts.
  const int64_t rows = Count("SELECT COUNT(*) FROM journal WHERE kind != 'work.pruned'");
  EXPECT_TRUE(Pass().Ended.empty());
  lease.reset();
  JudgeResult swept = store->ExpireSweep(Context::Background(), now);
  EXPECT_FALSE(swept.Err);
  EXPECT_EQ(verdictCalls, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind != 'work.pruned'"), rows);
  // The 1 is left over from the clean pass above; nothing touched the attempt after the judge was
  // turned off.
  EXPECT_EQ(Count("SELECT kept FROM attempts WHERE task_id = '" + t + "'"), 1);
}

TEST_F(JudgeTest, SlotsComeBackOnTheHelperVerdicts) {
  const std::string alive = Reserved("ses_run_alive");
  const std::string endedUnlapsed = Reserved("ses_run_ended");
  const std::string helperEnded = Reserved("ses_run_h");
  const std::string unseen = Reserved("ses_run_unseen");
  const std::string renewed = Reserved("ses_run_renews");
  // Long enough for the slots reserved so far to lapse at 09:15.
  now += 15 * kMinute;
  // This one was reserved late, so its lease has not lapsed yet.
  const std::string fresh = Reserved("ses_run_fresh");
  slotVerdicts = {
      {alive, {"alive", "", "", now, {}}},
      {fresh, {"ended", "its process exited", "exit", now, {}}},
      {helperEnded, {"ended", "the helper exited", "helper_ended", now, {}}},
      {unseen, {"unseen", "", "", now, 30 * kMinute}},
      {renewed, {"ended", "its process exited", "exit", now, {}}},
  };
  (void)endedUnlapsed;
  duringHelperVerdicts = [&] {
    Options same;
    same.Now = [this] { return now; };
    auto other = SQLite::Open(dir.Sub("work.db"), same);
    ASSERT_TRUE(other);
    ReserveSlotReq r;
    r.Session = "ses_run_renews";
    // Naming the held slot together with its own session renews it instead of taking another.
    r.Slot = renewed;
    ASSERT_TRUE((*other)->Capabilities().slots->ReserveSlot(Context::Background(), r));
  };
  JudgeResult r = Pass();
  // The later passes must run without the hook, or the slot would be renewed again each time.
  duringHelperVerdicts = nullptr;
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(helperCalls, 1);
  // Reads a slot as "who released it|when it was refreshed", with "held" for one not released. A
  // released slot shows the rule of its verdict, such as helper_ended.
  auto slot = [&](const std::string& id) {
    return Text("SELECT COALESCE(released_by, 'held') || '|' || COALESCE(refreshed_at, '') FROM worker_slots WHERE id "
                "= '" + id + "'");
  };
  EXPECT_EQ(slot(alive), "held|" + stamp(now));
  EXPECT_EQ(slot(fresh), "held|") << "an unlapsed slot of an ended run stays until its lease lapses";
  EXPECT_EQ(slot(helperEnded), "helper_ended|");
  EXPECT_EQ(slot(unseen), "held|");
  EXPECT_EQ(slot(renewed), "held|" + stamp(now)) << "the run's own renewal wins";
  const std::string notes = "SELECT COUNT(*) FROM journal WHERE kind = 'work.slot_release' AND entity = '" + unseen + "'";
  EXPECT_EQ(Count(notes), 1);
  ASSERT_FALSE(Pass().Err);
  EXPECT_EQ(Count(notes), 1) << "the same proof is said once";
  // The required silence is part of the proof, so going from 30 to 40 minutes makes it a new one,
  // and it is written to the journal again.
  slotVerdicts[unseen].After = 40 * kMinute;
  ASSERT_FALSE(Pass().Err);
  EXPECT_EQ(Count(notes), 2) << "a new proof is said again";
  // At 09:45 the slot has been silent for 45 minutes, past the 40 required, so it is released as
  // an orphan. The proof quotes the required 40m, not the 45 that passed.
  now += 30 * kMinute;
  ASSERT_FALSE(Pass().Err);
  EXPECT_EQ(Text("SELECT released_by || '|' || proof FROM worker_slots WHERE id = '" + unseen + "'"),
            "orphan|no session of that id was ever seen; nothing on the slot for 40m");
}

}  // namespace
}  // namespace kesh::work
