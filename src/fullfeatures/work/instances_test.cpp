// The agent pages' instance inputs over a real engine: a session read from
// a real transcript into a real registry, its declared capacity claimed in
// a real work.db, its step and repository in the real outputs store, a
// worker slot held for a helper; the registry snapshot taken only when a
// memo or a recap needs it, and the memos shared by incremental builds.
#include "topics/work/instances.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "daemon/testing/engine_features.h"
#include "fullfeatures/testing/work_engine.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/agents/memo.h"
#include "topics/work/work.h"
#include "work/store.h"

namespace kesh::topics::work::instances_test {
namespace {

using kesh::testing::TempDir;

const std::string kShop = "remote:github.com/acme/shop";

std::string Head(const std::string& sid, Time at) {
  return R"("sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" + FormatRFC3339Nano(at) + "\"";
}

// Counts the registry snapshots the instance inputs take; puts the default
// back when done.
struct CountedSnapshots {
  int calls = 0;
  SnapshotRegistryFn was = snapshotRegistry();
  CountedSnapshots() {
    snapshotRegistry() = [this](registry::Registry& r) {
      ++calls;
      return r.Model().Snapshot();
    };
  }
  ~CountedSnapshots() { snapshotRegistry() = was; }
};

struct InstanceEngine {
  TempDir dir;
  kesh::testing::ScopedEnv home;
  Time t0 = SystemClock().Now() - 2 * kSecond;
  kesh::work::SQLite* store = nullptr;
  std::unique_ptr<engine::Engine> e;
  std::string sid;

  InstanceEngine() {
    home.Set("HOME", dir.path());
    std::filesystem::create_directories(dir.Sub("claude/projects/-w"));
    std::filesystem::create_directories(dir.Sub("codex/sessions"));
    Transcript(false);
    engine::EngineOptions o;
    o.open_work = engine::RealWork(path::Join({dir.path(), "work.db"}), [] {
      kesh::work::Options wo;
      wo.SessionLive = [](std::string_view) { return true; };
      wo.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
      return wo;
    }, &store);
    config::Config c = engine::ConfigIn(dir.path());
    c.StallAfter = 10 * kMinute;
    c.WorkingGap = 2 * kMinute;
    c.Retention = 14 * 24 * kHour;
    e = engine::Engine::New(c, engine::WithFeatures(std::move(o)));
    e->ScanAt(SystemClock().Now());
    e->Reg()->Model().Invalidate();
    sid = registry::SessionID(e->Reg()->Model().Snapshot()->MachineID, "claude_code", "s-1");
    (void)e->Needs().RepositoryFiller();  // opens the store
  }
  ~InstanceEngine() { EXPECT_TRUE(e->Close()); }

  // One session that used tokens; with a recap, the runtime's summary of it.
  void Transcript(bool recap) {
    std::string text =
        R"({"type":"user",)" + Head("s-1", t0) +
        R"(,"uuid":"u1","message":{"role":"user","content":"cache the prices"}})" "\n" +
        R"({"type":"assistant",)" + Head("s-1", t0 + kMillisecond) +
        R"(,"message":{"id":"m1","role":"assistant","model":"claude-opus","usage":{"input_tokens":120,"output_tokens":30},"content":[{"type":"text","text":"On it."}]}})" "\n";
    if (recap) {
      text += R"({"type":"system","subtype":"away_summary","content":"Prices are cached.",)" +
              Head("s-1", t0 + 2 * kMillisecond) + "}\n";
    }
    kesh::testing::WriteFile(dir.Sub("claude/projects/-w/s-1.jsonl"), text);
  }

  void Outputs(const std::function<void(outputs::State&)>& fn) {
    auto* out = engine::OutputsDb(e->Outputs());
    ASSERT_NE(out, nullptr);
    Status s = out->UpdateFor(nullptr, fn);
    ASSERT_TRUE(s) << s.error().text();
  }
  void Step(const std::string& session, const std::string& text) {
    Outputs([&](outputs::State& st) {
      outputs::StepRecord r;
      r.Text = text;
      r.At = t0;
      r.By = "stated";
      if (!st.Steps) st.Steps.emplace();
      (*st.Steps)[session] = std::make_shared<const outputs::StepRecord>(r);
    });
  }

  std::string File(const std::string& title) {
    kesh::work::Draft d;
    d.Title = title;
    d.Summary = "It reads better.";
    d.Assignment = "builder";
    d.Repository = kShop;
    d.BySession = sid;
    d.ByAgent = "builder";
    d.Instruction = "file it";
    d.IdempotencyKey = title;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }

  // The session's claim on the task, then what it declares of its room.
  void Declare(const std::string& task, const std::string& capacity, bool claim) {
    if (claim) {
      auto c = store->Claim(Context::Background(), {.Task = task, .Repository = kShop, .Session = sid,
                                                    .Agent = "builder", .Capacity = "available"});
      ASSERT_TRUE(c) << c.error().text();
    }
    auto h = store->Heartbeat(Context::Background(), {.Task = task, .Session = sid, .Capacity = capacity});
    ASSERT_TRUE(h) << h.error().text();
  }

  // The instance inputs over a copy of the engine's kept fast inputs, as an
  // incremental build starts from.
  InstanceInputs InputsNow(std::shared_ptr<engine::FastInputs>* kept = nullptr) {
    return e->WithLock([&] {
      std::shared_ptr<engine::FastInputs> f = e->FastLocked()->Clone();
      InstanceInputs in = instanceInputsLocked(*e, SystemClock().Now(), f->Held<wire::Sessions>().get(), *f,
                                               f->unread.get());
      if (kept != nullptr) *kept = f;
      return in;
    });
  }
  // The kept record's burn and declared memos.
  std::pair<const void*, const void*> Memos() {
    return e->WithLock([&]() -> std::pair<const void*, const void*> {
      const engine::FastInputs& f = *e->FastLocked();
      const WorkInputs* q = f.slots.Get<WorkInputs>();
      return {agents::MemoOf(f).burn.get(), q ? q->declared.get() : nullptr};
    });
  }
};

TEST(InstanceInputs, TheEnginesStoresReachTheLookups) {
  InstanceEngine b;
  ASSERT_NE(b.store, nullptr);
  const std::string task = b.File("Cache the prices");
  b.Declare(task, "draining", true);
  b.Step(b.sid, "   ");
  b.Step("ses_other", "Write the test");
  b.Outputs([&](outputs::State& st) {
    outputs::WorkingRepository w;
    w.Source = "session directory";
    w.Repositories = std::vector<wire::RepositoryRef>{{.id = kShop}};
    if (!st.WorkingRepositories) st.WorkingRepositories.emplace();
    (*st.WorkingRepositories)[b.sid] = std::make_shared<const outputs::WorkingRepository>(w);
  });
  (void)b.e->Snapshot(SystemClock().Now());

  InstanceInputs in = b.InputsNow();
  EXPECT_EQ(in.OfflineAfter, 10 * kMinute);
  EXPECT_EQ(in.Declared(b.sid), "draining");
  EXPECT_EQ(in.Declared("ses_other"), "");
  EXPECT_FALSE(in.Step(b.sid));  // blank text states no step
  ASSERT_TRUE(in.Step("ses_other"));
  EXPECT_EQ(in.Step("ses_other")->Text, "Write the test");
  ASSERT_NE(in.Repository(b.sid), nullptr);
  EXPECT_EQ(in.Repository(b.sid)->Source, "session directory");
  EXPECT_EQ(in.Repository("ses_other"), nullptr);
  ASSERT_NE(in.Burn(b.sid), nullptr);
  // The tokens were used at t0, in the hour the burn ends with, or in the
  // one before when the test began just past the hour.
  const size_t from_back = Truncate(b.t0, kHour) == in.BurnHourAt ? 1 : 2;
  ASSERT_GE(in.Burn(b.sid)->size(), from_back);
  EXPECT_EQ((*in.Burn(b.sid))[in.Burn(b.sid)->size() - from_back], 150);
  EXPECT_EQ(in.BurnHourAt, Truncate(in.Now, kHour));
  EXPECT_EQ(in.Unread(b.sid), 0);  // no unread counts reach the build yet
  EXPECT_EQ(in.Speaker(b.sid), "");
  EXPECT_EQ(in.Recap(wire::Session{}).Text, "");

  // The session's instance as the page will show it.
  std::shared_ptr<const wire::Sessions> ses =
      b.e->WithLock([&] { return b.e->FastLocked()->Held<wire::Sessions>(); });
  ASSERT_NE(ses, nullptr);
  const wire::Session* row = nullptr;
  for (const wire::Session& s : ses->sessions)
    if (s.id == b.sid) row = &s;
  ASSERT_NE(row, nullptr);
  wire::AgentInstance inst = instanceOf(*row, "builder", {}, in);
  EXPECT_EQ(inst.capacity, "draining");
  EXPECT_EQ(inst.capacity_because, "it says it is near its limit");
  EXPECT_EQ(inst.observed_tokens, 150);
  EXPECT_TRUE(inst.burn_hour_at);
  places::InstanceInputs placed = placesInputsOf(in, {*row});
  ASSERT_TRUE(placed.Repository.contains(b.sid));
}

TEST(InstanceInputs, TheRegistrySnapshotIsTakenOnlyForTheBurnOrARecap) {
  CountedSnapshots counted;
  InstanceEngine b;
  const std::string task = b.File("Cache the prices");
  b.Declare(task, "draining", true);

  // The full build computes the burn: one snapshot.
  (void)b.e->Snapshot(SystemClock().Now());
  EXPECT_EQ(counted.calls, 1);
  const auto [burn, declared] = b.Memos();
  ASSERT_NE(burn, nullptr);
  ASSERT_NE(declared, nullptr);

  // A declaration made now is not read again by an incremental build: both
  // memos are the kept ones, and no snapshot is taken.
  b.Declare(task, "exhausted", false);
  engine::PassOutcome out =
      b.e->Maintain().Pass(SystemClock().Now(), {.want = {"runs", "work", "flowcharts"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->All.Get<wire::Runs>(), nullptr);  // the unit was built
  EXPECT_EQ(counted.calls, 1);
  EXPECT_EQ(b.Memos(), std::make_pair(burn, declared));
  InstanceInputs in = b.InputsNow();
  EXPECT_EQ(counted.calls, 1);
  EXPECT_EQ(in.Declared(b.sid), "draining");

  // A recap fact needs the snapshot even with the burn memoised; its
  // conversation time says whether the recap is behind.
  b.Transcript(true);
  b.e->ScanAt(SystemClock().Now());
  in = b.InputsNow();
  EXPECT_EQ(counted.calls, 2);
  wire::Session s;
  s.id = b.sid;
  s.key.runtime = "claude_code";
  s.key.native_session_id = "s-1";
  SessionRecap recap = in.Recap(s);
  EXPECT_EQ(recap.Text, "Prices are cached.");
  EXPECT_EQ(recap.At, b.t0 + 2 * kMillisecond);
  EXPECT_FALSE(recap.Behind);

  // The next full build starts from nothing: it reads the new declaration.
  (void)b.e->Snapshot(SystemClock().Now());
  EXPECT_EQ(counted.calls, 3);
  EXPECT_EQ(b.InputsNow().Declared(b.sid), "exhausted");
}

// A work store whose declared-capacity read always fails.
class FailingDeclarations : public engine::FakeWork, public engine::DeclarationsReader {
 public:
  int calls = 0;
  engine::WorkCapabilities Capabilities() override {
    return {.board = this, .seq = this, .declarations = this};
  }
  Result<std::map<std::string, engine::Declaration>> DeclaredCapacities(
      const Context&, const std::vector<std::string_view>&) override {
    ++calls;
    return Fail(Code::kUnavailable, "work: database is locked");
  }
};

TEST(InstanceInputs, AFailedDeclarationReadIsMemoisedAsNoDeclaration) {
  TempDir dir;
  FailingDeclarations* work = nullptr;
  engine::EngineOptions o;
  o.open_work = [&work](const config::Config&, const engine::WorkHooks&) {
    auto w = std::make_unique<FailingDeclarations>();
    work = w.get();
    return engine::WorkOpened{std::move(w), std::nullopt};
  };
  auto e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures(std::move(o)));
  ASSERT_TRUE(e->Reg()->Model().Update([](registry::State& st) {
    auto s = std::make_shared<registry::Session>();
    s->ID = "ses_000000000001";
    s->Runtime = "claude_code";
    s->NativeID = "n-1";
    s->StartedAt = SystemClock().Now() - kMinute;
    s->LastEventAt = SystemClock().Now();
    st.Sessions[s->ID] = s;
    st.Touch(s->ID);
  }));
  (void)e->Snapshot(SystemClock().Now());
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->calls, 1);
  ASSERT_TRUE(e->Maintain().Pass(SystemClock().Now(), {.want = {"runs", "work", "flowcharts"}}).has_value());
  EXPECT_EQ(work->calls, 1);  // not asked again
  e->WithLock([&] {
    const WorkInputs* q = e->FastLocked()->slots.Get<WorkInputs>();
    ASSERT_TRUE(q && q->declared && q->declared_raw);
    EXPECT_TRUE(q->declared->empty());
  });
  ASSERT_TRUE(e->Close());
}

TEST(InstanceInputs, AWorkerSlotHeldForAHelperNamesItsRun) {
  InstanceEngine b;
  const std::string task = b.File("Cache the prices");
  b.Outputs([&](outputs::State& st) {
    outputs::SpawnRecord sp;
    sp.Receipt = "toolu_1";
    sp.Parent = b.sid;
    sp.Type = "builder";
    sp.Brief = "Cache the prices";
    sp.At = b.t0;
    sp.Thread = "th-1";
    if (!st.Spawns) st.Spawns.emplace();
    (*st.Spawns)[sp.Receipt] = std::make_shared<const outputs::SpawnRecord>(sp);
  });
  kesh::work::ReserveSlotReq slot;
  slot.Session = b.sid;
  slot.Agent = "builder";
  slot.Repository = kShop;
  slot.Helper = "th-1";
  slot.Task = task;
  auto held = b.store->Capabilities().slots->ReserveSlot(Context::Background(), slot);
  ASSERT_TRUE(held) << held.error().text();
  // The store reads its helpers' slots while some plan is in motion.
  auto plan = b.store->Capabilities().plans->CreatePlan(Context::Background(), {.Title = "Faster pages", .Repository = kShop,
                                                          .Session = b.sid, .Agent = "builder"});
  ASSERT_TRUE(plan) << plan.error().text();
  {
    auto c = b.store->core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((**c).Run("UPDATE plans SET state = 'in_motion' WHERE id = ?", plan->ID));
  }
  (void)b.e->Snapshot(SystemClock().Now());

  std::shared_ptr<const leaseRuns> lr = WorkingPublished(*b.e);
  ASSERT_NE(lr, nullptr);
  ASSERT_NE(lr->run("toolu_1"), nullptr);
  const helperIndex holds = lr->helperHolds();
  wire::AgentInstance inst = instanceOfRun(*lr->run("toolu_1"), SystemClock().Now());
  nameWorker(inst, holds.of("toolu_1"), "builder");
  EXPECT_EQ(inst.display_name, task + " — builder worker");
  EXPECT_EQ(inst.display_name_rung, "tasks");
  EXPECT_EQ(inst.helper_of->parent_session, b.sid);

  // A run that holds nothing stays unnamed.
  wire::AgentInstance other = instanceOfRun(*lr->run("toolu_1"), SystemClock().Now());
  nameWorker(other, holds.of("toolu_2"), "builder");
  EXPECT_EQ(other.display_name, "");
  EXPECT_EQ(other.display_name_rung, "");
}

}  // namespace
}  // namespace kesh::topics::work::instances_test
