// The full build, its inputs and the small pure parts of it: the work read's
// bound, the work repositories, clock flips, token sums and session prices.
#include <gtest/gtest.h>

#include "fullfeatures/testing/work_engine.h"
#include "fullfeatures/testing/outputs_marks.h"
#include "daemon/testing/engine_features.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "engine/marks/clock_flips.h"
#include "engine/engine.h"
#include "sessioncost/session_prices.h"
#include "engine/stores.h"
#include "hooks/spool.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "txindex/store.h"
#include "wire/topics_work.h"
#include "config/testing/state_config.h"
#include "base/json_record.h"
#include "daemon/features.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/unit_run.h"
#include "onboard/selection_file.h"
#include "wire/topics_workspaces.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;
using SteadyClock = std::chrono::steady_clock;
using sessioncost::ApplySessionPrices;
using sessioncost::kNoSpendRecords;
using sessioncost::kNoTokens;
using sessioncost::PriceSessions;
using sessioncost::SessionPrice;
using sessioncost::SessionSample;

// The literal must be valid RFC 3339, because the parse result is dereferenced without a check.
Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// The fake store blocks its read until `released` is closed, so only the 300 ms read wait can end
// it. The build then has to finish with an empty work topic that carries the error text.
TEST(FullBuild, BlockingWorkStoreIsCutAtTheReadBoundWithTheErrorInTheWorkTopic) {
  TempDir dir;
  FakeWork* work = nullptr;
  auto e = WithWork(dir.path(), &work);
  // Both the block and the shorter wait have to be in place before Snapshot, which does the read.
  work->block = true;
  e->Seams().SetWorkReadWait(300 * kMillisecond);
  auto started = SteadyClock::now();
  wire::Snapshot snap = e->Snapshot(Now());
  auto took = SteadyClock::now() - started;
  // Lets the blocked read end. It comes before the first ASSERT, since a failing ASSERT returns
  // from the test at once and would skip it.
  work->released.Close();
  // The lower limit shows the build waited out the whole bound. The upper one leaves ten times
  // that for a slow machine while still catching a build that hangs.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  const wire::Work* w = snap.Get<wire::Work>();
  ASSERT_NE(w, nullptr);
  EXPECT_NE(w->note.find("context deadline exceeded"), std::string::npos) << w->note;
  EXPECT_TRUE(w->agents.empty());
  // The read's time is its stage's; the other topics were still built.
  EXPECT_GE(snap.timing->Get(wire::BuildStage::kInputs), 300 * kMillisecond);
  EXPECT_NE(snap.Get<wire::Sessions>(), nullptr);
  // The total is exactly the sum of these three stages, so the inputs stage is a breakdown and not
  // a further term to add.
  EXPECT_EQ(snap.timing->Get(wire::BuildStage::kTotal),
            snap.timing->Get(wire::BuildStage::kPreLock) +
                snap.timing->Get(wire::BuildStage::kLockWait) +
                snap.timing->Get(wire::BuildStage::kLockHeld));
  EXPECT_EQ(snap.timing->Get(wire::BuildStage::kScratchpadPass), Duration::zero());
  EXPECT_TRUE(snap.causes.empty());
  ASSERT_TRUE(e->Close());
}

// A forked child writes through a store it opens itself on the same directory. The engine in the
// parent can therefore learn of the row only from disk, first through the tail and then through a
// new gather.
TEST(FullBuild, AnotherProcessOutputsWriteReachesTheTailAndTheBuild) {
  TempDir dir;
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures());
  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(Now(), t, lap);
  ASSERT_NE(in.forge, nullptr);
  EXPECT_TRUE(in.forge->Detected && in.forge->Detected->empty());
  // Takes in whatever the new store already holds, so the count above zero from the later pass can
  // come only from the child's write.
  e->Tail().Pass({"outputs"});

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test. It leaves by `_exit`, which runs no destructors, so
  // its copies of the engine and the temporary directory are not torn down under the parent. Its
  // result travels back as the exit code, 0 for a stored row.
  if (pid == 0) {
    auto other = outputs::Store::Open(dir.path());
    bool ok = other && (*other)->Update([](outputs::State& st) {
      auto d = std::make_shared<outputs::Detected>();
      d->ID = "d1";
      d->Kind = "file";
      d->Ref = "a.go";
      (*st.Detected)["d1"] = d;
      // The mark names the changed row. In the engine's journal the group "detected" shows up as
      // "out.detected", with the entity ID unchanged.
      st.Mark("detected", "d1");
    }).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child puts its write before the next tail pass; without the wait that pass
  // could run too early and find nothing.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_GT(e->Tail().Pass({"outputs"}), 0);
  // The entity list is compared as a whole, so an entry for "d1" together with other IDs would not
  // count.
  bool marked = false;
  for (const DirtyEntry& d : e->Journal().DirtyMarks())
    marked = marked || (d.Store == "outputs" && d.Group == "out.detected" &&
                        d.Entities == std::vector<std::string>{"d1"});
  EXPECT_TRUE(marked);
  in = e->Inputs().Gather(Now(), t, lap);
  EXPECT_GT(in.seqs.Outputs, 0);
  ASSERT_NE(in.forge, nullptr);
  EXPECT_TRUE(in.forge->Detected->contains("d1"));
  ASSERT_TRUE(e->Close());
}

// `open_work` hands back an empty WorkOpened, which stands for a machine without the work service.
// The build must still succeed and explain the empty board in the topic's note.
TEST(FullBuild, WithoutAWorkStoreThereIsNoWorkReadAndTheBoardSaysSo) {
  TempDir dir;
  EngineOptions o;
  o.open_work = [](const config::Config&, const WorkHooks&) { return WorkOpened{}; };
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures(std::move(o)));
  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(Now(), t, lap);
  EXPECT_FALSE(in.work);
  // A new registry holds only the transcript index's import row; a new outputs store.
  EXPECT_EQ(in.seqs, (JournalSeqs{1, -1, 0}));
  wire::Snapshot snap = e->Snapshot(Now());
  // The topic is present even with no store behind it: readers get an empty agent list and a note,
  // not a missing topic.
  ASSERT_NE(snap.Get<wire::Work>(), nullptr);
  EXPECT_TRUE(snap.Get<wire::Work>()->agents.empty());
  EXPECT_EQ(snap.Get<wire::Work>()->note,
            "the work service is unavailable on this machine — no work is being offered.");
  EXPECT_NE(snap.Get<wire::Agents>(), nullptr);
  EXPECT_NE(e->FastLocked(), nullptr);
  EXPECT_GE(snap.read_at, Time{});
  ASSERT_TRUE(e->Close());
}

TEST(FullBuild, PausesRunAtTheirPoints) {
  TempDir dir;
  FakeWork* work = nullptr;
  auto e = WithWork(dir.path(), &work);
  std::vector<std::string> order;
  // Each callback appends its own name, so the vector records both that every pause ran exactly
  // once and the order they ran in.
  e->Seams().SetBuildPauses([&] { order.push_back("before lock wait"); },
                    [&] { order.push_back("during store read"); },
                    [&] { order.push_back("after inputs"); });
  (void)e->Snapshot(Now());
  EXPECT_EQ(order,
            (std::vector<std::string>{"before lock wait", "during store read", "after inputs"}));
  ASSERT_TRUE(e->Close());
}

// An outputs write the build's read missed keeps its marks: a build pays
// only what the tail held before it read, so the write reaches a later one.
TEST(FullBuild, AnOutputsWriteAfterTheReadStaysMarkedForTheNextBuild) {
  TempDir dir;
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures());
  (void)e->Snapshot(Now());
  // The write lands after the build read outputs.db, and the tail records
  // its marks while the build is still running.
  bool wrote = false;
  // Only the first pause is used. It falls after the outputs read and before the build pays its
  // marks, which is the gap this test needs.
  e->Seams().SetBuildPauses(
      [&] {
        // Keeps the write to a single one even if the pause is reached again.
        if (wrote) return;
        wrote = true;
        PutDetected(*e, "late");
        EXPECT_GT(e->Tail().Pass({"outputs"}), 0);
      },
      nullptr, nullptr);
  wire::Snapshot snap = e->Snapshot(Now());
  // Without this check, a pause that never ran would be reported only as a missing mark further
  // down.
  ASSERT_TRUE(wrote);
  // The build that just ended did not read the row, so paying this mark would have lost the change
  // for later builds.
  EXPECT_TRUE(DetectedMarkOutstanding(*e, "late"));
  EXPECT_TRUE(e->Journal().Pending());

  // The next build pays them, and its read holds the row.
  e->Seams().SetBuildPauses(nullptr, nullptr, nullptr);
  snap = e->Snapshot(Now());
  // A count above zero shows that this build paid marks, and the next check shows that "late" was
  // among them.
  EXPECT_GT(snap.timing->marks, 0);
  EXPECT_FALSE(DetectedMarkOutstanding(*e, "late"));
  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(Now(), t, lap);
  ASSERT_NE(in.forge, nullptr);
  EXPECT_TRUE(in.forge->Detected->contains("late"));
  ASSERT_TRUE(e->Close());
}

// Traced through: agt_a and agt_b share /r1 and give git:/r1 once, agt_c gives remote:x, agt_d's
// directory has no entry and agt_e declares none, so both drop out. Of the addressed names,
// "REMOTE:X " is trimmed and lowercased into the remote:x already listed, remote:y is new, and the
// empty one is dropped.
TEST(WorkRepositories, DeclaredFirstBySortedIdThenAddressedWithoutDuplicates) {
  registry::State st;
  auto agent = [&](std::string id, std::string in) {
    registry::Agent a;
    a.ID = std::move(id);
    a.DeclaredIn = std::move(in);
    st.PutAgent(a);
  };
  agent("agt_b", "/r1/.kesh/agent.toml");
  agent("agt_a", "/r1/.kesh/agent.toml");
  agent("agt_c", "/r2/.kesh/agent.toml");
  agent("agt_d", "/unknown/.kesh/agent.toml");
  agent("agt_e", "");
  // The keys are the directories that hold agent.toml, not the file paths the agents carry in
  // `DeclaredIn`.
  RepositoryDirs dirs = {{"/r1/.kesh", "git:/r1"}, {"/r2/.kesh", "remote:x"}};
  EXPECT_EQ(WorkRepositories(&st, {"REMOTE:X ", "remote:y", ""}, dirs),
            (std::vector<std::string>{"git:/r1", "remote:x", "remote:y"}));
  // With no registry state there are no declared repositories, and the addressed ones are still
  // returned.
  EXPECT_EQ(WorkRepositories(nullptr, {"a"}, dirs), (std::vector<std::string>{"a"}));
}

TEST(ClockFlips, CeilMinuteAndEarliest) {
  // A time already on the minute stays as it is; a single nanosecond past it moves up to the next
  // minute.
  EXPECT_EQ(CeilMinute(At("2026-01-01T12:00:00Z")), At("2026-01-01T12:00:00Z"));
  EXPECT_EQ(CeilMinute(At("2026-01-01T12:00:00.000000001Z")), At("2026-01-01T12:01:00Z"));
  Time now = At("2026-01-05T00:00:00Z");
  // A zero Time means "no flip", so Earliest passes over it instead of taking it as the smallest
  // value. Only two zeros give zero.
  EXPECT_EQ(Earliest(Time{}, now), now);
  EXPECT_EQ(Earliest(now, Time{}), now);
  EXPECT_EQ(Earliest(now + kSecond, now), now);
  EXPECT_EQ(Earliest(Time{}, Time{}), Time{});
}

// With a five-minute window, the first row started at 09:58 and goes offline at 10:03. The second
// counts from its last event at 09:59, not from its start, and gives 10:04. The earlier one, now
// plus three minutes, is the answer.
TEST(ClockFlips, OfflineFlipSkipsEndedPidAndEvidencedSessions) {
  Time now = At("2026-01-05T10:00:00Z");
  auto row = [](Time started) {
    wire::Session s;
    s.started_at = started;
    return s;
  };
  wire::Sessions ses;
  ses.sessions.push_back(row(now - 2 * kMinute));  // base: start
  wire::Session last = row(now - 10 * kMinute);
  last.status.evidence.last_event_at = now - kMinute;  // base: its last event
  ses.sessions.push_back(last);
  wire::Session ended = row(now - kMinute);
  ended.ended_at = now;
  ses.sessions.push_back(ended);
  wire::Session pid = row(now - 3 * kMinute / 2);
  pid.pid = 7;
  ses.sessions.push_back(pid);
  wire::Session alive = row(now - 3 * kMinute / 2);
  alive.status.evidence.pid_alive = false;
  ses.sessions.push_back(alive);
  // A row without a start or an event has nothing to count from and gives no flip.
  ses.sessions.push_back(row(Time{}));
  ses.sessions.push_back(row(now - 20 * kMinute));  // offline already: no flip
  EXPECT_EQ(OfflineNextFlip(&ses, 5 * kMinute, now), now + 3 * kMinute);
  // A zero window and a missing session list both give the zero Time, meaning no flip is due.
  EXPECT_EQ(OfflineNextFlip(&ses, Duration::zero(), now), Time{});
  EXPECT_EQ(OfflineNextFlip(nullptr, 5 * kMinute, now), Time{});
}

TEST(ClockFlips, RunsFlipFromActivityPlanlessRunsAndTheNextReminder) {
  Time now = At("2026-01-05T10:05:00Z");
  wire::Run active;
  active.live = true;
  active.live_by = std::string(kLiveByRecentActivity);
  active.last_seen = now - kMinute;
  // Having a plan keeps this run out of the planless rule, so only its recent activity can give it
  // a flip.
  active.plan = wire::RunPlan{};
  wire::Run planless;
  planless.live = true;
  planless.live_by = "its process is alive";
  planless.started_at = At("2026-01-05T10:00:00Z");
  wire::Run gone = planless;
  gone.live = false;
  gone.started_at = now;
  Duration gap = 2 * kMinute;
  // Last seen at 10:04 with a two-minute gap, the run still counts as live at exactly 10:06:00.
  // The flip is therefore one nanosecond later, the first moment at which the answer differs.
  EXPECT_EQ(RunsClockFlip({active}, gap, Time{}, now), now + kMinute + kNanosecond);
  // A planless run flips just after ten minutes from its 10:00 start, whatever the activity gap
  // is. The run that is no longer live adds nothing.
  EXPECT_EQ(RunsClockFlip({planless, gone}, gap, Time{}, now),
            At("2026-01-05T10:10:00Z") + kNanosecond);
  // The reminder due in ten seconds comes before both run flips, at 10:06 and 10:10, and wins.
  EXPECT_EQ(RunsClockFlip({active, planless}, gap, now + 10 * kSecond, now), now + 10 * kSecond);
  // A reminder already in the past is no coming flip, so the result is zero.
  EXPECT_EQ(RunsClockFlip({}, gap, now - kSecond, now), Time{});
}

// Token sums from the transcript index: only files under a runtime root,
// sub-agent files toward their session and thread.
TEST(SessionPrices, PricedUnpricedAndWithoutTokens) {
  Result<prices::Table> table = prices::Parse(R"(effective = "2026-01-01"
currency = "USD"
[[model]]
runtime = "claude"
model = "claude-opus"
input = 5.0
output = 25.0
verified = true
)",
                                              "prices.toml");
  ASSERT_TRUE(table) << table.error().text();
  registry::SessionTable sessions;
  registry::Session named;
  named.ID = "ses_named";
  // The registry says "claude_code" while the price table says "claude". The two must meet under
  // one name, and the `runtimes` list checked below holds just "claude".
  named.Runtime = "claude_code";
  named.Model = "claude-opus-4-1";
  sessions[named.ID] = std::make_shared<const registry::Session>(named);
  std::vector<SessionSample> samples = {
      {"ses_named", "claude_code", "", Time{}, {1000000, 0, 0, 0}},  // the session's model
      {"ses_named", "", "claude-opus-4-1", Time{}, {0, 40000, 0, 0}},
      {"ses_zero", "claude", "claude-opus-4-1", Time{}, {}},
      {"ses_mixed", "claude", "claude-opus-4-1", Time{}, {10, 0, 0, 0}},
      {"ses_mixed", "codex", "gpt-9", Time{}, {10, 0, 0, 0}},
  };
  auto got = PriceSessions(samples, sessions, &*table);
  ASSERT_NE(got, nullptr);
  const SessionPrice& p = got->at("ses_named");
  ASSERT_TRUE(p.cost);
  // One million input tokens at 5.0 per million make 5.0, and 40,000 output tokens at 25.0 per
  // million make 1.0, together 6.0.
  EXPECT_DOUBLE_EQ(p.cost->amount, 6.0);
  EXPECT_EQ(p.cost->currency, "USD");
  EXPECT_EQ(p.cost->basis, "computed");
  EXPECT_TRUE(p.cost->price_verified);
  EXPECT_EQ(p.runtimes, (std::vector<std::string>{"claude"}));
  EXPECT_EQ(got->at("ses_zero").reason, kNoTokens);
  // One sample without a price takes the cost from the whole session. A sum of the priced part
  // alone would look like the full amount.
  EXPECT_FALSE(got->at("ses_mixed").cost);
  EXPECT_EQ(got->at("ses_mixed").reason,
            "no price for codex/gpt-9 in " + table->Source());
  // Without a price table the result is a null map, not an empty one. ApplySessionPrices tells the
  // two apart: null leaves the rows untouched, while a missing entry in a real map sets a reason.
  EXPECT_EQ(PriceSessions(samples, sessions, nullptr), nullptr);

  std::vector<wire::Session> rows(4);
  rows[0].id = "ses_named";
  rows[1].id = "ses_mixed";
  rows[2].id = "ses_nothing";
  rows[3].id = "ses_zero";
  int asked = 0;
  // The callback gives the billing basis and note for a runtime. It is asked only for the row that
  // has a cost, which is why the count ends at 1.
  ApplySessionPrices(rows, got.get(), [&](const std::string& rt) {
    ++asked;
    return std::pair<std::string, std::string>{"plan", "on the " + rt + " plan"};
  });
  ASSERT_TRUE(rows[0].cost);
  EXPECT_EQ(rows[0].cost->billing_basis, "plan");
  EXPECT_EQ(rows[0].cost->billing_note, "on the claude plan");
  EXPECT_EQ(rows[0].cost_unavailable_reason, "");
  EXPECT_FALSE(rows[1].cost);
  EXPECT_EQ(rows[1].cost_unavailable_reason, got->at("ses_mixed").reason);
  // A session with no entry in the map and one whose samples hold zero tokens get different
  // reasons.
  EXPECT_EQ(rows[2].cost_unavailable_reason, kNoSpendRecords);
  EXPECT_EQ(rows[3].cost_unavailable_reason, kNoTokens);
  EXPECT_EQ(asked, 1);

  // Without a price map every row keeps what it came with.
  std::vector<wire::Session> kept(1);
  kept[0].cost_unavailable_reason = "as it was";
  ApplySessionPrices(kept, nullptr, nullptr);
  EXPECT_EQ(kept[0].cost_unavailable_reason, "as it was");
}

// A clone may be changed without touching its source: it has its own key map, its own set of held
// values and its own `held_back` map. The strings and records behind them are shared, not copied.
TEST(FastInputs, CloneOwnsKeysAndHeldBackAndSharesTheRest) {
  FastInputs f;
  f.keys["agents"] = std::make_shared<const std::string>("k");
  f.Hold(std::make_shared<const wire::Sessions>());
  std::shared_ptr<FastInputs> c = f.Clone();
  EXPECT_EQ(c->held_back, nullptr);
  c->keys["sessions"] = std::make_shared<const std::string>("s");
  EXPECT_EQ(f.keys.size(), 1u);
  EXPECT_EQ(c->keys["agents"].text, f.keys["agents"].text);  // the bytes are shared
  EXPECT_EQ(c->Held<wire::Sessions>(), f.Held<wire::Sessions>());  // the value is shared
  // Hold was called without a name, yet the value is found under "sessions", so the topic name
  // comes from the record type.
  ASSERT_NE(c->Held<wire::Sessions>("sessions"), nullptr);
  // Storing an empty TopicValue clears the topic in the clone only.
  c->Hold("sessions", wire::TopicValue());
  EXPECT_EQ(c->HeldValue("sessions").present(), false);
  EXPECT_NE(f.Held<wire::Sessions>(), nullptr);  // the clone's store is its own
  // Asking for the wrong record type under an existing topic gives null, not a misread value.
  EXPECT_EQ(f.Held<wire::Agents>("sessions"), nullptr);  // a value of another record
  // `held_back` is a pointer, so Clone has to copy the map behind it. If only the pointer were
  // copied, the "work" entry set through the clone would appear in `f` too.
  f.held_back = std::make_shared<std::map<std::string, bool>>();
  c = f.Clone();
  (*c->held_back)["work"] = true;
  EXPECT_TRUE(f.held_back->empty());
}

}  // namespace
}  // namespace kesh::engine

namespace kesh::engine {
namespace {

// The full build prices each session from its transcript samples with the
// engine's price table; a session without samples says why it has no cost.
TEST(FullBuild, SessionRowsCarryTokensAndPrices) {
  TempDir dir;
  config::Config cfg = ConfigIn(dir.path());
  auto e = Engine::New(cfg, WithFeatures());
  hooks::Spool spool(dir.path() + "/hooks.spool");
  // All three sessions start the same way and differ only in their samples: one with a priced
  // model, one with an unknown model, and "silent" with none.
  for (std::string native : {"priced", "unpriced", "silent"}) {
    hooks::Event ev;
    ev.event = "SessionStart";
    ev.runtime = "claude_code";
    ev.at = Now();
    ev.session_id = native;
    ev.model = "claude-opus-4-8";
    ASSERT_TRUE(spool.Append(ev));
  }
  // Turns the spooled events into sessions, one for each event. It has to run before the build,
  // which otherwise has no rows to price.
  ASSERT_EQ(e->FastPath().ApplyHooks(Now()), 3);
  // Puts samples straight into the index without writing a transcript file. The path must lie
  // under `ClaudeProjects` for the samples to count, and the native session ID ties them to the
  // row.
  auto put = [&](std::string native, std::string model) {
    txindex::FileState fs;
    fs.SessionID = native;
    txindex::Sample s;
    s.Runtime = "claude";
    s.Model = std::move(model);
    s.Session = native;
    s.At = Now();
    s.Input = 1000000;
    fs.Samples = {s};
    e->Index().Put(cfg.ClaudeProjects + "/p/" + native + ".jsonl", fs);
  };
  put("priced", "claude-opus-4-8");
  put("unpriced", "claude-nonesuch-1");
  wire::Snapshot snap = e->Snapshot(Now());
  const wire::Sessions* ses = snap.Get<wire::Sessions>();
  ASSERT_NE(ses, nullptr);
  // The map points into `snap`, so it is usable only while that snapshot is alive and unchanged.
  std::map<std::string, const wire::Session*> by_native;
  for (const auto& s : ses->sessions) by_native[s.key.native_session_id.str()] = &s;
  ASSERT_EQ(by_native.size(), 3u);
  const wire::Session* priced = by_native.at("priced");
  EXPECT_EQ(priced->tokens.input, 1000000);
  ASSERT_TRUE(priced->cost) << priced->cost_unavailable_reason;
  // The amount comes from the engine's own price table, so the test asks only that it is positive
  // and does not fix a figure that a price change would break.
  EXPECT_GT(priced->cost->amount, 0);
  EXPECT_EQ(priced->cost->price_source, e->Prices().Source());
  EXPECT_EQ(priced->cost->billing_basis, "unknown");
  EXPECT_FALSE(by_native.at("unpriced")->cost);
  EXPECT_NE(by_native.at("unpriced")->cost_unavailable_reason.str().find(
                "no price for claude/claude-nonesuch-1"),
            std::string::npos);
  EXPECT_EQ(by_native.at("silent")->cost_unavailable_reason, kNoSpendRecords);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine

namespace kesh::engine {
namespace heldfirst {

// A small topic of a feature declared here only.
struct Count {
  // This name must match the "count" used in the feature's topic list, in Compare and in the pass
  // plans.
  static constexpr std::string_view kTopic = "count";
  int64_t n = 0;
};
KESH_JSON_RECORD(Count, KESH_F(n, "n"));

}  // namespace heldfirst

namespace {

using heldfirst::Count;

// Builds a one-topic feature whose value is whatever `n` holds at build time. The lambdas keep the
// pointer, so the atomic must outlive the engine. `hold_first` picks whether a pass holds the new
// value before or after comparing it.
Feature CountFeature(const std::atomic<int64_t>* n, bool hold_first) {
  Feature f;
  f.name = "count";
  f.units = {{.topics = {"count"},
              .build =
                  [n, hold_first](UnitRun& run) {
                    auto c = std::make_shared<const Count>(Count{n->load()});
                    // Holding first replaces the held value before Compare runs. Compare must
                    // still measure against the value from before this unit run; otherwise it
                    // would set 2 against 2 and miss the move from 1.
                    if (hold_first) run.Fast().Hold(c);
                    run.Compare("count", wire::TopicValue::Of(c));
                    if (!hold_first) run.Fast().Hold(c);
                  },
              .stage = wire::BuildStage::kRuntimes,
              .full =
                  [n](FullRun& run) {
                    auto c = std::make_shared<const Count>(Count{n->load()});
                    // Holding the value here gives the next pass something to compare with;
                    // setting it on the output puts it in the snapshot.
                    run.Fast().Hold(c);
                    run.Out().Set(c);
                  }}};
  return f;
}

// The first pass after a full build compares with what that build held,
// whether the builder holds its new value before comparing it or after.
TEST(FullBuild, TheFirstPassAfterItComparesWithWhatItBuilt) {
  for (bool hold_first : {true, false}) {
    SCOPED_TRACE(hold_first ? "held, then compared" : "compared, then held");
    // Declared before the engine, so it is destroyed after it, as the feature's pointer requires.
    std::atomic<int64_t> n{1};
    std::vector<Feature> features = daemon::Features();
    features.push_back(CountFeature(&n, hold_first));
    auto catalog = Catalog::Make(std::move(features));
    ASSERT_TRUE(catalog) << catalog.error().text();
    TempDir dir;
    EngineOptions o;
    o.catalog = *catalog;
    auto e = Engine::New(kesh::testing::StateConfig(dir.path()), std::move(o));
    const Time now = Now();
    wire::Snapshot built = e->Snapshot(now);
    const wire::TopicValue* first = built.Topic("count");
    ASSERT_TRUE(first && first->present());
    EXPECT_EQ(first->As<Count>()->n, 1);

    // The full build held 1, so the pass must see 1 become 2, report the topic as moved and
    // publish the new value.
    n = 2;
    PassOutcome moved = e->Maintain().Pass(now, PassPlan{.want = {"count"}});
    ASSERT_TRUE(moved.has_value()) << moved.error().r;
    EXPECT_TRUE(Has(moved->Moved, "count"));
    const wire::TopicValue* sent = moved->Snap.Topic("count");
    ASSERT_TRUE(sent && sent->present()) << "the moved value is not in the publication";
    EXPECT_EQ(sent->As<Count>()->n, 2);

    // Nothing changed since the last pass. The topic is built again, but 2 against 2 is no move,
    // which shows that the pass left its own value as the new baseline.
    PassOutcome again = e->Maintain().Pass(now, PassPlan{.want = {"count"}});
    ASSERT_TRUE(again.has_value()) << again.error().r;
    EXPECT_TRUE(Has(again->Rebuilt, "count"));
    EXPECT_FALSE(Has(again->Moved, "count"));
    ASSERT_TRUE(e->Close());
  }
}

// An idle daemon's builds give the onboard topic back with its first time,
// so neither the engine's comparison nor the server's sees a move; a real
// change still carries the time of the build that made it.
TEST(FullBuild, OnboardMovedOnlyInTimeKeepsItsTime) {
  TempDir dir;
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures());
  // Gives the zero Time when the topic is missing or holds another record, so the comparisons
  // below fail cleanly instead of crashing.
  auto time_of = [](const wire::Snapshot& s) {
    const wire::TopicValue* v = s.Topic("onboard");
    return v && v->As<wire::Onboard>() ? v->As<wire::Onboard>()->generated_at : Time{};
  };
  const Time t0 = Now();
  EXPECT_EQ(time_of(e->Snapshot(t0)), t0);
  EXPECT_EQ(time_of(e->Snapshot(t0 + 20 * kSecond)), t0) << "a second full build";

  // The same rule holds for a single-topic pass: the topic is rebuilt forty seconds on, yet a new
  // time alone does not make it moved.
  PassOutcome pass = e->Maintain().Pass(t0 + 40 * kSecond, PassPlan{.want = {"onboard"}});
  ASSERT_TRUE(pass.has_value()) << pass.error().r;
  EXPECT_TRUE(Has(pass->Rebuilt, "onboard"));
  EXPECT_FALSE(Has(pass->Moved, "onboard"));

  // Saving a selection in the state directory changes what the topic says, not just when it was
  // built. The next build, at t0 plus one minute, must therefore carry its own time.
  kesh::onboard::Selection asked;
  asked.asked_at = t0;
  asked.asked_by = "owner";
  ASSERT_TRUE(kesh::onboard::SaveSelection(dir.path(), asked));
  const Time t1 = t0 + kMinute;
  wire::Snapshot changed = e->Snapshot(t1);
  EXPECT_EQ(time_of(changed), t1);
  const wire::Onboard* o = changed.Topic("onboard")->As<wire::Onboard>();
  ASSERT_TRUE(o && o->opening);
  EXPECT_NE(o->opening->text.find("it will write in none."), std::string::npos) << o->opening->text;
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
