// The hold judge in the real daemon: claims and worker slots held by
// sessions whose process was killed or whose runtime reported their end are
// given back by the daemon's own pass once their lease lapses, while a live
// process keeps its claim.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "registry/store.h"
#include "testing/background.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using kesh::testing::Background;

// Seeds the state folder with three sessions of one agent, gives each a claimed task and one of
// them the worker slots, then starts the daemon over that folder and polls the work store until
// the claims and slots change. The seeding stores are closed before the daemon starts, so from
// then on the two sides meet only through the files on disk. The three sessions differ in the
// evidence they leave: a killed process, a recorded end without a process, and a process still
// running.
constexpr const char* kRepo = "remote:github.com/octo/shop";

// A Codex session of the agent builder started a minute ago, running in pid.
std::shared_ptr<registry::Session> SessionOf(const std::string& id, int64_t pid) {
  auto s = std::make_shared<registry::Session>();
  s->ID = id;
  s->Runtime = "codex";
  s->NativeID = "native-" + id;
  s->AgentID = "agt_builder";
  // Has to match the ID of the agent the test stores in the registry.
  s->PID = pid;
  s->StartedAt = Now() - kMinute;
  s->LastEventAt = Now();
  return s;
}

TEST(HoldJudgeDaemon, EndedHoldersGiveBackTheirClaimsAndSlots) {
  Home h;
  Background killed({"/bin/sleep", "600"}, {});
  Background live({"/bin/sleep", "600"}, {});
  const std::string dead_ses = "ses_00000000dead";
  const std::string ended_ses = "ses_0000000e0ded";
  const std::string live_ses = "ses_00000000a11e";
  {
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
    ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
      auto a = std::make_shared<registry::Agent>();
      a->ID = "agt_builder";
      a->Name = "builder";
      st.Agents[a->ID] = a;
      st.Touch(a->ID);
      // Pid 0 leaves no process to look at, so the recorded end is the evidence for this session.
      auto ended = SessionOf(ended_ses, 0);
      ended->EndedAt = Now();
      ended->EndReason = "completed";
      for (const auto& s : {SessionOf(dead_ses, killed.pid()), ended, SessionOf(live_ses, live.pid())}) {
        st.Sessions[s->ID] = s;
        st.Touch(s->ID);
      }
    }));
    ASSERT_TRUE(reg->Close());
  }

  // Three claims under a two-second lease, and every worker slot of the
  // machine held by the session about to be killed.
  std::map<std::string, std::string> task_of;
  {
    work::Options o;
    // Short enough to lapse early in the 60 second wait below. The live session's claim gets the
    // same lease, and the test never renews it.
    o.Lease = 2 * kSecond;  // the claims' and the slots' leases
    auto s = work::SQLite::Open(h.state() + "/work.db", std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    for (const std::string& ses : {dead_ses, ended_ses, live_ses}) {
      work::Draft d;
      d.Title = "Work of " + ses;
      d.Summary = "It reads better.";
      d.Assignment = "builder";
      d.Repository = kRepo;
      d.BySession = "ses_filer";
      // A key of its own for each session keeps the three creates from counting as repeats of one
      // request.
      d.IdempotencyKey = ses;
      auto t = (*s)->Create(Context::Background(), d);
      ASSERT_TRUE(t) << t.error().text();
      work::ClaimReq c;
      c.Task = t->ID;
      c.Repository = kRepo;
      c.Session = ses;
      c.Agent = "builder";
      c.Capacity = "available";
      auto claimed = (*s)->Claim(Context::Background(), c);
      ASSERT_TRUE(claimed) << claimed.error().text();
      task_of[ses] = t->ID;
    }
    // Each reservation names a different helper, thr-1 to thr-3, so they count as three slots
    // rather than one asked for again.
    for (int i = 1; i <= 3; ++i) {
      auto slot = (*s)->Capabilities().slots->ReserveSlot(Context::Background(),
                                    work::ReserveSlotReq{.Session = dead_ses, .Agent = "builder", .Repository = kRepo,
                                                         .Helper = "codex-child:thr-" + std::to_string(i)});
      ASSERT_TRUE(slot) << slot.error().text();
    }
    // The refusal is the baseline: without it, the same request succeeding later would not show
    // that a slot had been given back.
    auto full = (*s)->Capabilities().slots->ReserveSlot(Context::Background(),
                                  work::ReserveSlotReq{.Session = live_ses, .Agent = "builder", .Repository = kRepo,
                                                       .Helper = "codex-child:thr-9"});
    ASSERT_FALSE(full) << "every slot is taken";
    ASSERT_TRUE((*s)->core().Close());
  }
  killed.Kill(SIGKILL);
  // Waiting for the exit means the daemon starts with this process already gone.
  ASSERT_TRUE(killed.Wait(10 * kSecond).has_value());

  auto d = h.Daemon({}, {"KESH_HOLD_JUDGE_INTERVAL=1s", "KESH_HOLD_JUDGE_IDLE_INTERVAL=1s"});
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();

  // Nothing in the test runs the pass: the daemon's own does.
  auto attempt = [&](const std::string& ses) {
    // Opened afresh and read-only for each look, so the test sees what the daemon has written and
    // changes nothing itself.
    auto s = work::SQLite::OpenReadOnly(h.state() + "/work.db");
    EXPECT_TRUE(s) << s.error().text();
    work::TaskDetail detail;
    if (s) {
      Status st = (*s)->Get(Context::Background(), task_of[ses], detail);
      EXPECT_TRUE(st) << st.error().text();
      (void)(*s)->core().Close();
    }
    // The newest attempt is the one to judge. A failed open or read also yields an empty attempt,
    // but the expectations above have then already failed the test.
    return detail.Attempts.empty() ? work::Attempt{} : detail.Attempts.back();
  };
  auto slot_free = [&] {
    auto s = work::SQLite::Open(h.state() + "/work.db");
    if (!s) return false;
    // This is a real reservation, not a query: when it succeeds, the live session holds the slot.
    auto slot = (*s)->Capabilities().slots->ReserveSlot(Context::Background(),
                                  work::ReserveSlotReq{.Session = live_ses, .Agent = "builder", .Repository = kRepo,
                                                       .Helper = "codex-child:thr-9"});
    (void)(*s)->core().Close();
    return slot.has_value();
  };
  const auto deadline = e2e::SteadyClock::now() + std::chrono::seconds(60);
  bool freed = false;
  // The order matters: a slot is tried for only once both claims have ended, and a success ends
  // the loop with the result kept in freed for the check below. On a timeout the loop just stops,
  // and the expectations after it report what is still held.
  while (e2e::SteadyClock::now() < deadline &&
         (attempt(dead_ses).Live() || attempt(ended_ses).Live() || !(freed = freed || slot_free())))
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const work::Attempt dead = attempt(dead_ses);
  const work::Attempt ended = attempt(ended_ses);
  EXPECT_FALSE(dead.Live()) << d->Err();
  // The recorded reason tells which evidence was used: the process for this session, the runtime's
  // report for the next.
  EXPECT_TRUE(dead.EndedBy.starts_with("its process exited at ")) << dead.EndedBy;
  EXPECT_FALSE(ended.Live()) << d->Err();
  EXPECT_TRUE(ended.EndedBy.starts_with("its runtime reported the session ended at ")) << ended.EndedBy;
  const work::Attempt kept = attempt(live_ses);
  EXPECT_TRUE(kept.Live()) << "a live process keeps its claim";
  ASSERT_TRUE(kept.LeaseExpiresAt.has_value());
  EXPECT_GT(*kept.LeaseExpiresAt, Now()) << "its lapsed lease was kept";

  // The killed session's slots came back: another session reserved one.
  EXPECT_TRUE(freed) << d->Err();
  // The daemon stops before the live process is killed, so it never sees that holder die.
  e2e::StopAndExpectDrain(*d);
  live.Kill(SIGKILL);
}

}  // namespace
}  // namespace kesh::cli
