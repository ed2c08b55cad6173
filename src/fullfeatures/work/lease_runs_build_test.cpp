// The index of runs working on tasks as the engine's builds make and
// publish it, with the work store's whole read standing in from a fake.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/assembly/build_inputs.h"
#include "engine/engine.h"
#include "fullfeatures/testing/work_engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/outputs/scan.h"
#include "topics/work/internal/lease_fixture.h"
#include "topics/work/internal/units.h"
#include "topics/work/observed_runs.h"
#include "topics/work/work.h"
#include "work/board/snapshot.h"

namespace kesh::topics::work {
namespace {

using kesh::testing::TempDir;
using testing::At;
using testing::Root;
using testing::Try;

// One read with three sources of claims: an attempt on a task row gives ses_a a closed claim from
// 0 to 10, SessionClaims gives ses_b an open one from 3, and HelperTasks ties a helper to T-1. The
// index has to bring all three together.
std::shared_ptr<const kesh::work::WorkTopic> storeRead() {
  auto t = std::make_shared<kesh::work::WorkTopic>();
  kesh::work::AgentWork ag;
  kesh::work::TaskRow row{.ID = "T-1"};
  row.Attempts = {Try("T-1", 1, "ses_a", "ann", At(0), At(10))};
  ag.Tasks = {row};
  t->Agents = {ag};
  t->SessionClaims = {{"ses_b", {kesh::work::SessionClaim{.Task = "T-2", .Start = At(3)}}}};
  t->HelperTasks = std::map<std::string, std::string>{{"codex-child:th", "T-1"}};
  return t;
}

TEST(LeaseRunsBuild, EveryBuildPublishesTheIndexWithTheStoresClaims) {
  TempDir dir;
  engine::FakeWork* work = nullptr;
  auto e = engine::WithWork(dir.path(), &work);
  work->topic.store = storeRead();
  (void)e->Snapshot(kesh::Now());
  std::shared_ptr<const leaseRuns> lr = WorkingPublished(*e);
  ASSERT_NE(lr, nullptr);
  ASSERT_TRUE(lr->bySession);  // a sessions topic, if empty
  EXPECT_FALSE(lr->unread());
  // ses_a has no entry in SessionClaims; its claim can only come from the attempt on the task row,
  // whose end the next check follows.
  ASSERT_NE(lr->claimsOf("ses_a"), nullptr);
  EXPECT_EQ(lr->claimsOf("ses_a")->at(0).End, At(10));
  ASSERT_NE(lr->claimsOf("ses_b"), nullptr);
  EXPECT_EQ(lr->claimsOf("ses_b")->at(0).Task, "T-2");
  ASSERT_TRUE(lr->claims->helperTask);
  // The store's key is "codex-child:th" while the index answers to "th": the prefix is dropped
  // when the index is made.
  EXPECT_EQ(lr->claims->helperTask->at("th"), "T-1");
  EXPECT_FALSE(lr->commits);  // no run has plan states yet

  // A store that reports its claims unread leaves every lookup unread.
  auto unread = std::make_shared<kesh::work::WorkTopic>(*storeRead());
  // The claims themselves stay in the copied read. The flag alone must make claimsOf return null
  // for ses_b, so that a partial read is not taken for the whole.
  unread->SessionClaimsUnread = true;
  work->topic.store = unread;
  (void)e->Snapshot(kesh::Now());
  lr = WorkingPublished(*e);
  ASSERT_NE(lr, nullptr);
  EXPECT_TRUE(lr->unread());
  // Null here means unknown, not that the session has no claims; unread() is what tells the two
  // apart.
  EXPECT_EQ(lr->claimsOf("ses_b"), nullptr);
  ASSERT_TRUE(e->Close());
}

// The index words its times in the owner's zone: the run observer's once
// there is one, the machine's own before.
TEST(LeaseRunsBuild, TheIndexCarriesTheObserversZone) {
  TempDir dir;
  engine::FakeWork* work = nullptr;
  auto e = engine::WithWork(dir.path(), &work);
  work->topic.store = storeRead();
  (void)e->Snapshot(kesh::Now());
  ASSERT_NE(WorkingPublished(*e), nullptr);
  EXPECT_EQ(WorkingPublished(*e)->loc.name(), "Local");
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().text();
  {
    // The zone is shared state guarded by its mutex. The inner scope releases the lock before the
    // next Snapshot, whose build has to read the zone.
    ObservedRunsState& st = ObservedOf(*e);
    std::lock_guard lock(st.obsLocMu);
    st.obsLoc = *berlin;
  }
  (void)e->Snapshot(kesh::Now());
  ASSERT_NE(WorkingPublished(*e), nullptr);
  // The new zone shows only in the index published by the build after the change; an index handed
  // out earlier is const and keeps its own.
  EXPECT_EQ(WorkingPublished(*e)->loc.name(), "Europe/Berlin");
  ASSERT_TRUE(e->Close());
}

TEST(LeaseRunsBuild, AHeldWorkTopicIsRebuiltExactlyWhenKeptProgressMayMove) {
  // Makes a run of ses_a with a single finished plan part. Two results differ only in that part's
  // time, so a difference in the outcome comes from the move alone.
  auto runsWith = [](Time partAt) {
    wire::Run r = Root("ses_a", "ann");
    r.plan = wire::RunPlan{.declared_at = At(1), .total = 1};
    r.plan.Edit().parts = {wire::PlanPart{.key = "a", .state = "done", .at = partAt}};
    auto v = std::make_shared<wire::Runs>();
    v->runs = {r};
    return std::shared_ptr<const wire::Runs>(v);
  };
  wire::Work board;
  wire::WorkAgent agent;
  wire::WorkTask task;
  task.id = "T-1";
  task.state = "ready";
  // The claim's window is 0 to 10. A part moving from 5 to 6 changes progress inside it and asks
  // for a rebuild; one moving from 11 to 12 belongs to no claim on the board and does not.
  task.attempts = {
      wire::WorkAttempt{.n = 1, .session = "ses_a", .opened = At(0), .closed = At(10)}};
  agent.tasks = {task};
  board.agents = {agent};

  // The join is always present, while the store's read is optional: without the read there is
  // nothing to rebuild the topic from, however the parts moved.
  auto held = [](bool with_read, bool unread) {
    auto in = std::make_shared<WorkInputs>();
    leaseRuns lr = testing::Index({}, {}, {Try("T-1", 1, "ses_a", "ann", At(0), At(10))}, unread);
    in->work_join = std::make_shared<const leaseRuns>(lr);
    if (with_read) in->work_in = std::make_shared<const engine::WorkRead>();
    return in;
  };
  struct Case {
    std::string name;
    std::shared_ptr<WorkInputs> held;
    Time oldAt, newAt;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"a part moved inside the claim", held(true, false), At(5), At(6), true},
           {"a part moved after the claim", held(true, false), At(11), At(12), false},
           {"nothing moved", held(true, false), At(5), At(5), false},
           {"no held read to rebuild from", held(false, false), At(5), At(6), false},
           {"claims unread", held(true, true), At(5), At(6), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heldWorkMoved(c.held.get(), runsWith(c.oldAt).get(), runsWith(c.newAt).get(), &board),
              c.want);
  }
  // With nothing held and no earlier runs the answer is still false, so both pointers may be null.
  EXPECT_FALSE(heldWorkMoved(nullptr, nullptr, runsWith(At(6)).get(), &board));

  // Through the engine: a pass without a fresh read keeps the held board and
  // its index while nothing moved.
  TempDir dir;
  engine::FakeWork* work = nullptr;
  auto e = engine::WithWork(dir.path(), &work);
  work->topic.store = storeRead();
  (void)e->Snapshot(kesh::Now());
  std::shared_ptr<const leaseRuns> before = WorkingPublished(*e);
  ASSERT_NE(before, nullptr);
  engine::PassOutcome out = e->Maintain().Pass(kesh::Now(), {.want = {"work", "runs"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->fastWork);
  // The pointers are compared, not the contents: the pass must publish the very index it held, not
  // an equal one made again.
  EXPECT_EQ(WorkingPublished(*e), before);
  ASSERT_TRUE(e->Close());
}

// Gives the fields shared by each transcript line, without braces or a trailing comma, for the
// caller to splice into an object. The id is not escaped, so it must hold no quotes or
// backslashes.
std::string LrHead(const std::string& sid, Time at) {
  return R"("sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" + FormatRFC3339Nano(at) + "\"";
}

// Over real registry.db and outputs.db fed from a transcript: a session
// that is waiting on a foreground sub-agent it launched, and a task it
// claims in the work store's read.
TEST(LeaseRunsBuild, ATranscriptsSessionAndItsSubAgentAreIndexedForItsTask) {
  TempDir dir;
  kesh::testing::ScopedEnv home;
  home.Set("HOME", dir.path());
  std::filesystem::create_directories(dir.Sub("claude/projects/-w"));
  std::filesystem::create_directories(dir.Sub("codex/sessions"));
  // Two seconds back, so that the second transcript line, stamped one second later, still lies in
  // the past when the scans run.
  const Time t0 = SystemClock().Now() - 2 * kSecond;
  // The assistant's Task call has no result after it in the transcript, which is what leaves the
  // sub-agent running and its session waiting.
  kesh::testing::WriteFile(
      dir.Sub("claude/projects/-w/s-1.jsonl"),
      R"({"type":"user",)" + LrHead("s-1", t0) +
          R"(,"uuid":"u1","message":{"role":"user","content":"review the change"}})" "\n" +
          R"({"type":"assistant",)" + LrHead("s-1", t0 + kSecond) +
          R"(,"message":{"id":"m1","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":"tk","name":"Task","input":{"subagent_type":"reviewer","description":"Review it","prompt":"look"}}]}})" "\n");
  engine::FakeWork* work = nullptr;
  engine::EngineOptions o;
  o.open_work = [&work](const config::Config&, const engine::WorkHooks&) {
    auto w = std::make_unique<engine::FakeWork>();
    work = w.get();
    return engine::WorkOpened{std::move(w), std::nullopt};
  };
  // The spans are all far longer than the two seconds the transcript lies back, so neither the
  // session nor its sub-agent drops out as old, stalled or ended.
  config::Config c = engine::ConfigIn(dir.path());
  c.Retention = 14 * 24 * kHour;
  c.OutputsHorizon = 24 * kHour;
  c.OutputsSessions = 25;
  c.WorkingGap = 2 * kMinute;
  c.StallAfter = 10 * kMinute;
  c.EndAfter = 4 * kHour;
  auto e = engine::Engine::New(c, engine::WithFeatures(std::move(o)));
  ASSERT_NE(work, nullptr);
  // The order matters: this scan brings the session into the registry, the outputs scan then has
  // one session to read, and the model is invalidated before its snapshot is used.
  e->ScanAt(SystemClock().Now());
  const wire::OutputScan pass = kesh::topics::outputs::ScanOutputs(*e, SystemClock().Now());
  ASSERT_EQ(pass.sessions, 1) << pass.detail;
  e->Reg()->Model().Invalidate();
  // The id is derived from the machine's id, the runtime and the native id, so it can be computed
  // only once the registry exists, and the claim below has to wait for it.
  const std::string sid =
      registry::SessionID(e->Reg()->Model().Snapshot()->MachineID, "claude_code", "s-1");

  auto topic = std::make_shared<kesh::work::WorkTopic>();
  kesh::work::AgentWork ag;
  kesh::work::TaskRow row{.ID = "T-1"};
  // No end time is given, so the attempt is still open, and it names the same agent as the
  // launched sub-agent's type.
  row.Attempts = {Try("T-1", 1, sid, "reviewer", t0)};
  ag.Tasks = {row};
  topic->Agents = {ag};
  work->topic.store = topic;
  (void)e->Snapshot(SystemClock().Now());

  std::shared_ptr<const leaseRuns> lr = WorkingPublished(*e);
  ASSERT_NE(lr, nullptr);
  ASSERT_TRUE(lr->bySession);
  ASSERT_TRUE(lr->bySession->contains(sid)) << lr->bySession->size() << " sessions";
  EXPECT_EQ(lr->sessionRun(sid).value().Session, sid);
  ASSERT_NE(lr->run(sid), nullptr);
  ASSERT_TRUE(lr->children);
  ASSERT_TRUE(lr->children->contains(sid));
  // Children are indexed under the session that launched them; the one Task call in the transcript
  // yields exactly one.
  ASSERT_EQ(lr->children->at(sid).size(), 1u);
  ASSERT_NE(lr->claimsOf(sid), nullptr);
  EXPECT_EQ(lr->claimsOf(sid)->at(0).Task, "T-1");
  // Joins both halves: the open attempt from the fake store's read and the run found in the
  // transcript must meet on the same session id for the row to count as being worked on.
  std::optional<kesh::work::WorkingRun> w = rowWorking("T-1", "active", sid, row.Attempts, *lr);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Session, sid);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::work
