// The hold judge through the engine: its verdict callbacks over the real
// registry and real child processes, its pass over the real work store,
// and the start and stop gate over a store the test holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "fullfeatures/testing/work_engine.h"
#include "registry/store.h"
#include "registry/testing/book_fixture.h"
#include "testing/background.h"
#include "testing/temp_dir.h"
#include "topics/work/work.h"
#include "work/core/verdicts.h"
#include "work/store.h"

namespace kesh {
namespace {

using engine::Engine;
using kesh::testing::Background;
using kesh::testing::TempDir;

// A Claude Code session of this machine that started a minute ago in the
// process pid (0: none known).
registry::Session SessionIn(const std::string& native, int64_t pid) {
  // Both times are set from the real clock because FirstLook judges against the real Now(). A last
  // event of just now lies far inside its four-hour end-after span, so silence cannot be what ends
  // a session in these tests.
  registry::Session s = registry::bookfix::Live(native, kSecond, pid);
  s.LastEventAt = Now();
  s.StartedAt = Now() - kMinute;
  return s;
}

// The registry's state as the engine's first pass over session ends sees it.
void FirstLook(Engine& e) {
  // The sessions and their pid owners come from one snapshot, so the two cannot disagree.
  // RememberEnds is the step that opens the gate: JudgeReady is false until it has run, and until
  // then verdicts are withheld and the pass never reaches the store.
  std::shared_ptr<const registry::State> st = e.Reg()->Model().Snapshot();
  registry::Inputs in;
  in.Now = Now();
  // In seconds, 4 * 3600 = 14400. The same span comes back as After == 4 * kHour in the verdict on
  // a session the registry has never seen.
  in.EndAfterS = 4 * 3600;
  in.PIDOwner = registry::PIDOwnersOf(st->Sessions, in.RecoveredPID);
  e.Needs().RememberEnds(st, in);
}

// The callback shares ownership of the vector, so lines may still arrive while the engine shuts
// down. Each line is copied because a string_view need not outlive the call. Nothing locks the
// vector: a test that runs a pass on another thread has to join it before reading.
void WorkLogOf(Engine& e, std::shared_ptr<std::vector<std::string>> lines) {
  e.Seams().SetWorkLog([lines](std::string_view l) { lines->push_back(std::string(l)); });
}

TEST(HoldJudge, ThePassEndsTheAttemptOfAnExitedProcessAndKeepsALiveOne) {
  TempDir dir;
  // The store reads this variable by reference through wo.Now, so adding to it ages the leases
  // without waiting. The registry and the processes stay on the real clock.
  Time now = Now();
  kesh::work::SQLite* store = nullptr;
  engine::EngineOptions o;
  o.open_work = [&](const config::Config&, const engine::WorkHooks& hooks) {
    // The engine's judge callbacks alone: no roster or filing rules here.
    kesh::work::Options wo;
    wo.Judge = hooks.Judge;
    wo.SessionVerdicts = hooks.SessionVerdicts;
    wo.HelperVerdicts = hooks.HelperVerdicts;
    wo.Now = [&now] { return now; };
    auto s = kesh::work::SQLite::Open(path::Join({dir.path(), "work.db"}), std::move(wo));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return engine::WorkOpened{nullptr, s.error()};
    // The raw pointer is taken before ownership moves into the WorkStore. It stays usable only as
    // long as the engine that owns the store.
    store = s->get();
    return engine::WorkOpened{std::make_unique<engine::WorkStore>(std::move(*s)), std::nullopt};
  };
  std::unique_ptr<Engine> e = Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures(std::move(o)));
  ASSERT_NE(store, nullptr);

  // Both children sleep for ten minutes, far longer than the test runs, so an exit can only come
  // from the Kill below.
  Background gone({"/bin/sleep", "600"}, {});
  Background live({"/bin/sleep", "600"}, {});
  auto dead_id = registry::bookfix::PutThrough(*e->Reg(), SessionIn("n-dead", gone.pid()));
  auto live_id = registry::bookfix::PutThrough(*e->Reg(), SessionIn("n-live", live.pid()));
  ASSERT_TRUE(dead_id && live_id);

  // Files a task and claims it for the session, returning the task's ID or an empty string when
  // filing fails. The title doubles as the idempotency key, so each call needs its own title to
  // get its own task. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  auto claim = [&](const std::string& title, const std::string& session) {
    kesh::work::Draft d;
    d.Title = title;
    d.Summary = "It reads better.";
    d.Assignment = "builder";
    d.Repository = "remote:github.com/octo/shop";
    d.BySession = "ses_filer";
    d.IdempotencyKey = title;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    if (!t) return std::string();
    kesh::work::ClaimReq c;
    c.Task = t->ID;
    c.Repository = d.Repository;
    c.Session = session;
    c.Agent = "builder";
    c.Capacity = "available";
    auto claimed = store->Claim(Context::Background(), c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    return t->ID;
  };
  const std::string dead_task = claim("Cache the prices", *dead_id);
  const std::string live_task = claim("Tidy the build", *live_id);

  gone.Kill(SIGKILL);
  // A signal takes effect asynchronously. Without this wait the judge could still find the process
  // there and call its session alive.
  ASSERT_TRUE(gone.Wait(10 * kSecond).has_value());
  auto detail = [&](const std::string& task) {
    kesh::work::TaskDetail d;
    Status st = store->Get(Context::Background(), task, d);
    EXPECT_TRUE(st) << st.error().text();
    return d;
  };

  // Before the first look nothing is judged, whatever the lease says.
  now += 11 * kMinute;
  // The pass gets the same moved time that the store reads through wo.Now, so both agree on which
  // leases have run out.
  e->Needs().JudgeHolds(now);
  ASSERT_EQ(detail(dead_task).Attempts.size(), 1u);
  EXPECT_TRUE(detail(dead_task).Attempts[0].Live());

  FirstLook(*e);
  // Time and processes are as in the call above; only the first look lies between them. What ends
  // the attempt now is therefore the opened gate and not a later clock.
  e->Needs().JudgeHolds(now);
  const kesh::work::TaskDetail ended = detail(dead_task);
  ASSERT_EQ(ended.Attempts.size(), 1u);
  EXPECT_FALSE(ended.Attempts[0].Live()) << "the expired attempt of the exited process ended";
  // The expected words are built from the session's last event as the registry holds it after the
  // pass, not from the moment of the kill.
  EXPECT_EQ(
      ended.Attempts[0].EndedBy,
      "its process exited at " +
          kesh::work::ClockWords(e->Reg()->Model().Snapshot()->FindSession(*dead_id)->LastEventAt));
  const kesh::work::TaskDetail kept = detail(live_task);
  ASSERT_EQ(kept.Attempts.size(), 1u);
  EXPECT_TRUE(kept.Attempts[0].Live()) << "the live holder keeps its lease";
  ASSERT_TRUE(kept.Attempts[0].LeaseExpiresAt.has_value());
  // Being live is not enough: the expiry must also lie beyond the clock that was moved by eleven
  // minutes, which is what keeps the holder's claim standing.
  EXPECT_GT(*kept.Attempts[0].LeaseExpiresAt, now);
  ASSERT_TRUE(e->Close());
  live.Kill(SIGKILL);
}

TEST(HoldJudge, VerdictsBeforeAndAfterTheFirstLook) {
  TempDir dir;
  engine::FakeWork* work = nullptr;
  std::unique_ptr<Engine> e = engine::WithWork(dir.path(), &work);
  // Taken once before the first look and used to the end, so the later answers show that it
  // follows the engine's state and does not freeze it.
  engine::FamilyNeeds b = e->Needs();
  EXPECT_FALSE(b.JudgeReady());
  // Neither id is in the registry, yet each gets an entry. Before the first look an unknown
  // session is reported as no_verdict, not as unseen, so that it cannot be mistaken for a finding.
  auto before = b.SessionVerdicts({"ses_a", "ses_b"});
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before.at("ses_a").State, "no_verdict");
  EXPECT_EQ(before.at("ses_a").Proof, "before the first look at the sessions");
  auto slots = b.HelperVerdicts({kesh::work::SlotRef{.ID = "slot_1", .Session = "ses_a", .Helper = "h"}});
  EXPECT_EQ(slots.at("slot_1").Proof, "before the first look at the sessions");

  Background child({"/bin/sleep", "600"}, {});
  registry::Session s = SessionIn("n-1", child.pid());
  // Only thr-1 is recorded, and as ended. The thr-2 asked about below has no record at all, which
  // gives one helper known to be over and one that is merely unknown.
  s.Threads["thr-1"] = registry::Thread{.ID = "thr-1", .StartedAt = Now() - kMinute, .EndedAt = Now()};
  auto id = registry::bookfix::PutThrough(*e->Reg(), s);
  ASSERT_TRUE(id);
  FirstLook(*e);
  EXPECT_TRUE(b.JudgeReady());
  auto after = b.SessionVerdicts({*id, "ses_nobody"});
  EXPECT_EQ(after.at(*id).State, "alive");
  EXPECT_EQ(after.at("ses_nobody").State, "unseen");
  EXPECT_EQ(after.at("ses_nobody").After, 4 * kHour) << "the registry's end-after span";

  auto helpers = b.HelperVerdicts(
      {kesh::work::SlotRef{.ID = "slot_1", .Session = *id, .Helper = "codex-child:thr-1", .ReservedAt = Now() - kHour},
       kesh::work::SlotRef{.ID = "slot_2", .Session = *id, .Helper = "codex-child:thr-2", .ReservedAt = Now() - kHour}});
  EXPECT_EQ(helpers.at("slot_1").Rule, "helper_ended");
  // The session has no thread thr-2, and the slot was reserved an hour ago, but while the session
  // lives a missing record does not free the slot.
  EXPECT_EQ(helpers.at("slot_2").State, "alive");

  child.Kill(SIGKILL);
  ASSERT_TRUE(child.Wait(10 * kSecond).has_value());
  // No new first look follows the kill, so the verdict itself has to notice that the process is
  // gone.
  auto dead = b.SessionVerdicts({*id});
  EXPECT_EQ(dead.at(*id).State, "ended");
  EXPECT_EQ(dead.at(*id).Rule, "pid_gone");
  EXPECT_TRUE(dead.at(*id).Proof.starts_with("its process exited at ")) << dead.at(*id).Proof;
  auto freed = b.HelperVerdicts(
      {kesh::work::SlotRef{.ID = "slot_2", .Session = *id, .Helper = "codex-child:thr-2", .ReservedAt = Now() - kHour}});
  // The same slot read alive above. Its helper still has no record; the end of the session alone
  // frees it, and the proof is the session's own, word for word.
  EXPECT_EQ(freed.at("slot_2").Rule, "session_ended");
  EXPECT_EQ(freed.at("slot_2").Proof, dead.at(*id).Proof);
  ASSERT_TRUE(e->Close());
}

// A work store whose judge pass answers what the test says, counting calls;
// with hold set it waits for its context to end and marks that it left.
class JudgingWork : public engine::FakeWork, public engine::HoldJudge {
 public:
  // The marks are atomic because one test runs the pass on a second thread while its own thread
  // polls them. The answer below is a plain value, so it may be set only while no pass is running.
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  std::optional<Error> answer;
  engine::WorkCapabilities Capabilities() override {
    engine::WorkCapabilities c = FakeWork::Capabilities();
    // The engine finds the judge through this pointer, which refers to the store itself and so
    // must not be used after the store is gone.
    c.hold_judge = this;
    return c;
  }
  kesh::work::JudgeResult JudgeHolds(const Context& ctx, Time, Duration deadline) override {
    ++calls;
    EXPECT_EQ(deadline, 10 * kSecond);
    entered = true;
    if (hold) {
      // Returns only once the engine cancels the context. A stop that waited without cancelling
      // would hang here.
      ctx.Done().Wait();
      left = true;
      return {{}, Error(Code::kCancelled, "context canceled")};
    }
    return {{}, answer};
  }
};

std::unique_ptr<Engine> WithJudgingWork(const std::string& dir, JudgingWork** out) {
  engine::EngineOptions o;
  o.open_work = [out](const config::Config&, const engine::WorkHooks&) {
    auto w = std::make_unique<JudgingWork>();
    *out = w.get();
    return engine::WorkOpened{std::move(w), std::nullopt};
  };
  return Engine::New(engine::ConfigIn(dir), engine::WithFeatures(std::move(o)));
}

TEST(HoldJudge, ThePassKeepsStoreErrorsButNotItsDeadline) {
  TempDir dir;
  JudgingWork* work = nullptr;
  std::unique_ptr<Engine> e = WithJudgingWork(dir.path(), &work);
  auto lines = std::make_shared<std::vector<std::string>>();
  WorkLogOf(*e, lines);

  // This call is skipped by the gate, so the three passes that follow account for the final count
  // of 3.
  e->Needs().JudgeHolds(Now());
  EXPECT_EQ(work->calls, 0) << "before the first look the store is not called";
  FirstLook(*e);

  work->answer = Error(Code::kIoError, "work: disk gone");
  e->Needs().JudgeHolds(Now());
  ASSERT_TRUE(e->WorkErr());
  EXPECT_EQ(e->WorkErr()->text(), "work: disk gone");
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], "kesh: the hold judge's pass did not finish: work: disk gone\n");

  // The deadline is wrapped in the words of the judging step, so the engine has to recognise it by
  // its code and not by the whole message.
  work->answer = Wrap(Error(Code::kDeadlineExceeded, "context deadline exceeded"), "work: judging T-1 attempt 1");
  e->Needs().JudgeHolds(Now());
  ASSERT_EQ(lines->size(), 2u) << "a deadline is logged";
  EXPECT_EQ((*lines)[1],
            "kesh: the hold judge's pass did not finish: work: judging T-1 attempt 1: context deadline exceeded\n");
  // The kept error is still the one from the pass before: a deadline neither replaces it nor
  // clears it. Only the clean pass below does.
  ASSERT_TRUE(e->WorkErr());
  EXPECT_EQ(e->WorkErr()->text(), "work: disk gone") << "and not kept";

  work->answer.reset();
  e->Needs().JudgeHolds(Now());
  EXPECT_FALSE(e->WorkErr()) << "a clean pass clears the kept error";
  EXPECT_EQ(lines->size(), 2u);
  EXPECT_EQ(work->calls, 3);
  ASSERT_TRUE(e->Close());
}

TEST(HoldJudge, StoppingWaitsForThePassInFlightAndRefusesTheNext) {
  TempDir dir;
  JudgingWork* work = nullptr;
  std::unique_ptr<Engine> e = WithJudgingWork(dir.path(), &work);
  auto lines = std::make_shared<std::vector<std::string>>();
  WorkLogOf(*e, lines);
  FirstLook(*e);
  work->hold = true;
  std::atomic<bool> returned{false};
  std::thread pass([&] {
    e->Needs().JudgeHolds(Now());
    returned = true;
  });
  while (!work->entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The store sets entered before it waits on its context, and nothing has cancelled that yet, so
  // the pass is certain to be in flight here.
  EXPECT_FALSE(returned);
  e->Needs().StopJudge();
  // The test's thread marks its return only after the pass is over, so
  // stopJudge may come back first: the store's own mark is what it waits for.
  EXPECT_TRUE(work->left) << "stopJudge waited for the pass";
  // The join comes before the log is read, since the pass's thread could otherwise still be
  // writing to it, and it makes the returned mark certain.
  pass.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(lines->empty()) << "a cancelled life ends the pass without a word";
  EXPECT_FALSE(e->WorkErr());

  // With hold cleared, a pass that got through after the stop would return at once and show up in
  // the count.
  work->hold = false;
  e->Needs().JudgeHolds(Now());
  EXPECT_EQ(work->calls, 1) << "no pass after the stop";
  ASSERT_TRUE(e->Close());
}

TEST(HoldJudge, TheWorkFamilyDeclaresThePass) {
  TempDir dir;
  engine::FakeWork* work = nullptr;
  config::Config cfg = engine::ConfigIn(dir.path());
  // The two intervals differ, so a busy period swapped with the idle one would fail the checks on
  // 7 and 70 seconds.
  cfg.HoldJudgeInterval = 7 * kSecond;
  cfg.HoldJudgeIdleInterval = 70 * kSecond;
  engine::EngineOptions o;
  o.open_work = [&work](const config::Config&, const engine::WorkHooks&) {
    auto w = std::make_unique<engine::FakeWork>();
    work = w.get();
    return engine::WorkOpened{std::move(w), std::nullopt};
  };
  std::unique_ptr<Engine> e = Engine::New(cfg, engine::WithFeatures(std::move(o)));
  const passes::Pass p = topics::work::HoldJudgePass(*e);
  EXPECT_EQ(p.name, "hold judge");
  EXPECT_EQ(p.period, 7 * kSecond);
  ASSERT_TRUE(p.gate.has_value());
  EXPECT_EQ(p.gate->name, "hold judge");
  EXPECT_EQ(p.gate->idle_every, 70 * kSecond);
  EXPECT_EQ(p.flight, passes::Flight::kSingle);
  // A store that does not judge gets no call, and the body says nothing moved.
  FirstLook(*e);
  passes::Outcome out = p.body(passes::Run{Context::Background(), e->clock(), Now()});
  EXPECT_FALSE(out.changed);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh
