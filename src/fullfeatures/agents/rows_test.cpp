// The agents family's row builders: token sums from the transcript index
// and the record-by-record update of the row book.
#include "topics/agents/rows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <functional>
#include <string>

#include "config/testing/state_config.h"
#include "daemon/testing/engine_features.h"
#include "engine/engine.h"
#include "engine/maintain/maintain.h"
#include "engine/family_needs.h"
#include "base/json_record.h"
#include "hooks/spool.h"
#include "registry/store.h"
#include "registry/ids.h"
#include "sessioncost/session_tally.h"
#include "testing/refused_threads.h"
#include "testing/temp_dir.h"
#include "topics/agents/agent_spend.h"
#include "topics/runtimes/limits.h"
#include "txindex/store.h"
#include "wire/snapshot.h"

namespace kesh::topics::agents {
namespace {

using engine::Engine;
using engine::FastInputs;
using kesh::testing::TempDir;

config::Config RowsConfigIn(const std::string& dir) {
  config::Config c = kesh::testing::StateConfig(dir);
  c.ClaudeProjects = dir + "/claude/projects";
  c.CodexSessions = dir + "/codex/sessions";
  return c;
}

// An indexed transcript file of session sid (thread tid) with samples.
void PutFile(Engine& e, const std::string& path, std::string sid, std::string tid,
             std::vector<txindex::Sample> samples) {
  txindex::FileState fs;
  fs.SessionID = std::move(sid);
  fs.ThreadID = std::move(tid);
  fs.Samples = std::move(samples);
  e.Index().Put(path, fs);
}

// A Claude Code usage sample of in input tokens and a tenth as many out,
// ago before now.
txindex::Sample ClaudeSample(Time now, std::string model, std::string session, Duration ago, int64_t in) {
  txindex::Sample s;
  s.Runtime = "claude";
  s.Model = std::move(model);
  s.Session = std::move(session);
  s.At = now - ago;
  s.Input = in;
  s.Output = in / 10;
  return s;
}

// Binds Claude Code session s1 to a new ad hoc agent "agt_scout", seen
// from an hour before now; gives the session's id.
std::string BindS1ToScout(registry::State& st, Time now) {
  registry::Agent a;
  a.ID = "agt_scout";
  a.Name = "scout";
  a.Kind = "adhoc";
  a.FirstSeenAt = now - kHour;
  a.LastSeenAt = now;
  st.PutAgent(a);
  st.Touch(a.ID);
  const std::string id = registry::SessionID(st.MachineID, "claude_code", "s1");
  st.EditSession(id)->AgentID = "agt_scout";
  st.Touch(id);
  return id;
}

// A start of Claude Code sessions s1 and s2 in the hook spool under dir.
Status SpoolStarts(const std::string& dir, Time at, const std::string& cwd) {
  hooks::Spool spool(dir + "/hooks.spool");
  for (const char* native : {"s1", "s2"}) {
    hooks::Event ev;
    ev.event = "SessionStart";
    ev.runtime = "claude_code";
    ev.at = at;
    ev.session_id = native;
    ev.cwd = cwd;
    KESH_TRY(spool.Append(ev));
  }
  return Ok();
}

TEST(AgentRows, TokensFromTheIndexBySessionAndThread) {
  TempDir dir;
  config::Config cfg = RowsConfigIn(dir.path());
  auto e = Engine::New(cfg, engine::WithFeatures());
  auto sample = [](std::string session, int64_t in) {
    txindex::Sample s;
    s.Runtime = "claude";
    s.Model = "claude-opus-4-1";
    s.Session = std::move(session);
    s.Input = in;
    s.Output = 1;
    return s;
  };
  auto put = [&](const std::string& p, std::string sid, std::string tid,
                 std::vector<txindex::Sample> samples) {
    PutFile(*e, p, std::move(sid), std::move(tid), std::move(samples));
  };
  const std::string claude = cfg.ClaudeProjects + "/p";
  put(claude + "/s1.jsonl", "s1", "", {sample("s1", 10), sample("s1", 5)});
  put(claude + "/s1/subagents/agent-abc.jsonl", "s1", "", {sample("s1", 7)});
  put(claude + "/s2.jsonl", "", "", {sample("s2", 3)});  // the first sample's session
  put(claude + "/none.jsonl", "", "", {sample("", 3)});
  put(claude + "/empty.jsonl", "s3", "", {});
  put(dir.path() + "/elsewhere/s1.jsonl", "s1", "", {sample("s1", 1000)});
  put(cfg.CodexSessions + "/r.jsonl", "c1", "th-1", {sample("c1", 2)});

  registry::State st;
  st.MachineID = "mac_000001";
  TokenTables t = TokensLocked(*e, st);
  auto id = [&](std::string rt, std::string native) {
    return registry::SessionID(st.MachineID, rt, native);
  };
  ASSERT_NE(t.tok, nullptr);
  EXPECT_EQ(t.tok->size(), 3u);
  EXPECT_EQ(t.tok->at(id("claude_code", "s1")), (wire::Tokens{22, 3, 0, 0}));
  EXPECT_EQ(t.tok->at(id("claude_code", "s2")), (wire::Tokens{3, 1, 0, 0}));
  EXPECT_EQ(t.tok->at(id("codex", "c1")), (wire::Tokens{2, 1, 0, 0}));
  EXPECT_EQ(t.threads->at(id("claude_code", "s1")).at("abc"), (wire::Tokens{7, 1, 0, 0}));
  EXPECT_EQ(t.threads->at(id("codex", "c1")).at("th-1"), (wire::Tokens{2, 1, 0, 0}));
  EXPECT_EQ(t.threads->size(), 2u);
  ASSERT_TRUE(e->Close());
}

// The session prices tally the index's samples in place: the tallies are
// the ones of the samples gathered per session, over files where sessions,
// models and runtimes alternate.
TEST(AgentRows, WholeLifeTalliesAreTheGatheredSamplesTallies) {
  TempDir dir;
  config::Config cfg = RowsConfigIn(dir.path());
  auto e = Engine::New(cfg, engine::WithFeatures());
  auto sample = [](std::string rt, std::string model, int64_t in) {
    txindex::Sample s;
    s.Runtime = std::move(rt);
    s.Model = std::move(model);
    s.Input = in;
    s.Output = 1;
    return s;
  };
  auto put = [&](const std::string& p, std::string sid, std::string tid,
                 std::vector<txindex::Sample> samples) {
    PutFile(*e, p, std::move(sid), std::move(tid), std::move(samples));
  };
  const std::string claude = cfg.ClaudeProjects + "/p";
  put(claude + "/s1.jsonl", "s1", "",
      {sample("claude", "opus", 1), sample("claude", "opus", 2), sample("claude", "haiku", 4),
       sample("claude", "opus", 8), sample("claude", "", 16), sample("", "opus", 32),
       sample("codex", "opus", 64), sample("claude", "opus", 128)});
  put(claude + "/s1/subagents/agent-abc.jsonl", "s1", "",
      {sample("claude", "haiku", 256), sample("", "", 512)});
  put(claude + "/s2.jsonl", "s2", "", {sample("", "opus", 1024), sample("claude", "opus", 2048)});
  put(cfg.CodexSessions + "/r.jsonl", "c1", "th-1", {sample("codex", "gpt", 4096)});
  put(cfg.CodexSessions + "/q.jsonl", "c1", "", {sample("codex", "gpt", 8192)});
  put(dir.path() + "/elsewhere/s1.jsonl", "s1", "", {sample("claude", "opus", 1 << 20)});

  registry::State st;
  st.MachineID = "mac_000001";
  auto id = [&](std::string rt, std::string native) {
    return registry::SessionID(st.MachineID, rt, native);
  };
  // A sample without its own runtime counts under its session's.
  auto ses = std::make_shared<registry::Session>();
  ses->Runtime = "claude_code";
  st.Sessions[id("claude_code", "s1")] = ses;

  const auto want = sessioncost::TallySamples(
      *SessionSamplesLocked(*e, st), st.Sessions,
      [](const std::string&, const sessioncost::SessionSample&) { return std::pair{true, false}; });
  const auto got = WholeLifeTalliesLocked(*e, st);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [sid, w] : want) {
    SCOPED_TRACE(sid);
    ASSERT_TRUE(got.contains(sid));
    const sessioncost::SessionTally& g = got.at(sid);
    EXPECT_EQ(g.runtime, w.runtime);
    EXPECT_EQ(g.week, w.week);
    EXPECT_EQ(g.today, w.today);
    EXPECT_EQ(g.weekUnnamed, w.weekUnnamed);
    EXPECT_EQ(g.todayUnnamed, w.todayUnnamed);
    EXPECT_EQ(g.sawWeek, w.sawWeek);
  }
  const sessioncost::SessionTally& s1 = got.at(id("claude_code", "s1"));
  EXPECT_EQ(s1.week.at({"claude", "opus"}).input, 1 + 2 + 8 + 32 + 128);
  EXPECT_EQ(s1.week.at({"claude", "haiku"}).input, 4 + 256);
  EXPECT_EQ(s1.week.at({"codex", "opus"}).input, 64);
  EXPECT_EQ(s1.weekUnnamed.input, 16 + 512);
  // s2 has no registry record: its runtime-less sample counts under none.
  EXPECT_EQ(got.at(id("claude_code", "s2")).week.at({"", "opus"}).input, 1024);
  EXPECT_EQ(got.at(id("codex", "c1")).week.at({"codex", "gpt"}).input, 4096 + 8192);
  EXPECT_TRUE(s1.today.empty());
  ASSERT_TRUE(e->Close());
}

// The hourly burn sums each session's files into the eight hours ending
// with now's, whatever the file; a session with nothing in them, or files
// outside the transcript trees, gives no row, and the next hour is asked
// for only while some bucket holds tokens.
TEST(AgentRows, BurnSumsTheEightHoursOfEachSessionsFiles) {
  TempDir dir;
  config::Config cfg = RowsConfigIn(dir.path());
  auto e = Engine::New(cfg, engine::WithFeatures());
  const Time now = ParseRFC3339("2026-06-08T10:30:00Z").value();
  auto sample = [&](Time at, int64_t in) {
    txindex::Sample s;
    s.Runtime = "claude";
    s.Model = "claude-opus-4-1";
    s.At = at;
    s.Input = in;
    s.Output = 1;
    return s;
  };
  const std::string claude = cfg.ClaudeProjects + "/p";
  const Time edge = BurnFrom(now);
  // s1: an old sample beside two inside, in its own file and a sub-agent's.
  PutFile(*e, claude + "/s1.jsonl", "s1", "",
      {sample(edge - kNanosecond, 1000), sample(edge, 10), sample(now, 20)});
  PutFile(*e, claude + "/s1/subagents/agent-abc.jsonl", "s1", "", {sample(now - kHour, 300)});
  // s2: an old file and one with a single sample ahead of the clock.
  PutFile(*e, claude + "/s2-old.jsonl", "s2", "", {sample(now - 9 * kHour, 5)});
  PutFile(*e, claude + "/s2.jsonl", "s2", "", {sample(now + 10 * kMinute, 6)});
  // s3: nothing inside; s4: outside the trees.
  PutFile(*e, claude + "/s3.jsonl", "s3", "", {sample(now - 30 * kHour, 7), sample(edge - kHour, 8)});
  PutFile(*e, dir.path() + "/elsewhere/s4.jsonl", "s4", "", {sample(now, 9)});
  PutFile(*e, cfg.CodexSessions + "/r.jsonl", "c1", "", {sample(now - 2 * kHour, 40)});

  registry::State st;
  st.MachineID = "mac_000001";
  auto id = [&](std::string rt, std::string native) {
    return registry::SessionID(st.MachineID, rt, native);
  };
  auto [burn, next] = BurnLocked(*e, st, now);
  const Burn want = {
      {id("claude_code", "s1"), {11, 0, 0, 0, 0, 0, 301, 21}},
      {id("claude_code", "s2"), {0, 0, 0, 0, 0, 0, 0, 7}},
      {id("codex", "c1"), {0, 0, 0, 0, 0, 41, 0, 0}},
  };
  EXPECT_EQ(burn, want);
  EXPECT_EQ(next, ParseRFC3339("2026-06-08T11:00:00Z").value());

  // Only empty samples inside: the row stands, and no hour is asked for.
  TempDir quiet_dir;
  config::Config quiet_cfg = RowsConfigIn(quiet_dir.path());
  auto quiet = Engine::New(quiet_cfg, engine::WithFeatures());
  txindex::Sample none = sample(now, 0);
  none.Output = 0;
  PutFile(*quiet, quiet_cfg.ClaudeProjects + "/p/s5.jsonl", "s5", "", {none});
  auto [quiet_burn, quiet_next] = BurnLocked(*quiet, st, now);
  EXPECT_EQ(quiet_burn, (Burn{{id("claude_code", "s5"), {0, 0, 0, 0, 0, 0, 0, 0}}}));
  EXPECT_TRUE(IsZero(quiet_next));
  ASSERT_TRUE(quiet->Close());
  ASSERT_TRUE(e->Close());
}

// The usage report builds its two topics alone: they are the full build's,
// byte for byte, over sessions of several days, models and runtimes, one of
// them an agent's, with the plan limits read.
TEST(AgentRows, RuntimesAndSpendAloneAreTheFullBuilds) {
  TempDir dir;
  config::Config cfg = RowsConfigIn(dir.path());
  cfg.ClaudeJSON = dir.path() + "/claude.json";
  const Time now = Now();
  {
    std::ofstream(cfg.ClaudeJSON) << fmt::format(
        R"({{"cachedUsageUtilization": {{"fetchedAtMs": {}, "utilization": {{"limits": [
          {{"kind": "session", "percent": 42, "severity": "normal", "resets_at": "{}"}},
          {{"kind": "weekly_all", "percent": 10, "severity": "normal", "resets_at": "{}"}}]}}}}}})",
        UnixMilli(now - 3 * kMinute), FormatRFC3339(now + 2 * kHour),
        FormatRFC3339(now + 36 * kHour));
  }
  auto e = Engine::New(cfg, engine::WithFeatures());
  auto sample = [&](std::string rt, std::string model, std::string session, Duration ago,
                    int64_t in) {
    txindex::Sample s;
    s.Runtime = std::move(rt);
    s.Model = std::move(model);
    s.Session = std::move(session);
    s.At = now - ago;
    s.Input = in;
    s.Output = in / 10;
    s.CacheRead = 3;
    return s;
  };
  auto put = [&](const std::string& p, std::string sid, std::vector<txindex::Sample> samples) {
    PutFile(*e, p, std::move(sid), "", std::move(samples));
  };
  const std::string claude = cfg.ClaudeProjects + "/p";
  put(claude + "/s1.jsonl", "s1",
      {sample("claude", "claude-opus-5", "s1", kMinute, 1000),
       sample("claude", "claude-haiku-4-5", "s1", kHour, 200),
       sample("claude", "claude-opus-5", "s1", 30 * kHour, 30),
       sample("claude", "", "s1", 3 * 24 * kHour, 4)});
  put(claude + "/s2.jsonl", "s2",
      {sample("claude", "claude-sonnet-4-5-20250929", "s2", 10 * kMinute, 50),
       sample("claude", "claude-opus-5", "s2", 9 * 24 * kHour, 6000)});
  put(cfg.CodexSessions + "/r.jsonl", "c1", {sample("codex", "gpt-6", "c1", 2 * kHour, 700)});
  ASSERT_TRUE(SpoolStarts(dir.path(), now - kHour, dir.path()));
  EXPECT_EQ(e->FastPath().ApplyHooks(now), 2);
  ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& st) { (void)BindS1ToScout(st, now); }));
  topics::runtimes::RefreshLimits(*e, Context::Background(), false);

  const wire::Snapshot full = e->Snapshot(now);
  const wire::Snapshot only = e->Topics().SnapshotOnly(now, {"runtimes", "spend"});
  ASSERT_NE(full.Get<wire::Spend>(), nullptr);
  ASSERT_NE(only.Get<wire::Spend>(), nullptr);
  ASSERT_NE(only.Get<wire::Runtimes>(), nullptr);
  EXPECT_EQ(only.Get<wire::Sessions>(), nullptr);
  EXPECT_EQ(json::Encode(*only.Get<wire::Spend>()).value(),
            json::Encode(*full.Get<wire::Spend>()).value());
  EXPECT_EQ(json::Encode(*only.Get<wire::Runtimes>()).value(),
            json::Encode(*full.Get<wire::Runtimes>()).value());
  // The fixture reaches the figures the report prints.
  int64_t today = 0;
  for (const wire::SpendRow& r : only.Get<wire::Spend>()->totals_by_runtime)
    if (r.runtime == "claude" && r.window == "week") today = r.tokens.input;
  EXPECT_GT(today, 1000);
  EXPECT_GE(only.Get<wire::Spend>()->window_bounds.size(), 3u);
  ASSERT_TRUE(e->Close());
}

// The whole-life tallies are read beside the book on a thread of their own;
// refused a thread, the build reads them itself, to the same prices.
TEST(AgentRows, SessionPricesAreTheSameWithTheTalliesReadBesideOrNot) {
  const Time now = Now();
  auto sessions = [&](bool refused) {
    TempDir dir;
    config::Config cfg = RowsConfigIn(dir.path());
    std::ofstream(dir.path() + "/" + std::string(registry::kMachineIDFile)) << "mac_0000aa";
    std::optional<ScopedThreadStarter> refuse;
    if (refused) refuse.emplace(kesh::testing::RefusingStarter());
    auto e = Engine::New(cfg, engine::WithFeatures());
    const std::string claude = cfg.ClaudeProjects + "/p";
    PutFile(*e, claude + "/s1.jsonl", "s1", "",
            {ClaudeSample(now, "claude-opus-5", "s1", kMinute, 1000),
             ClaudeSample(now, "claude-haiku-4-5", "s1", 30 * kHour, 200)});
    PutFile(*e, claude + "/s2.jsonl", "s2", "",
            {ClaudeSample(now, "claude-haiku-4-5", "s2", 10 * kMinute, 50)});
    EXPECT_TRUE(SpoolStarts(dir.path(), now - kHour, "/src/acme"));  // one cwd for both folders
    (void)e->FastPath().ApplyHooks(now);
    const wire::Snapshot snap = e->Snapshot(now);
    std::string out;
    int priced = 0;
    if (const wire::Sessions* t = snap.Get<wire::Sessions>()) {
      for (const wire::Session& s : t->sessions) priced += s.cost ? 1 : 0;
      out = json::Encode(*t).value();
    }
    EXPECT_TRUE(e->Close());
    return std::pair{out, priced};
  };
  const auto [beside, priced] = sessions(false);
  EXPECT_EQ(priced, 2);
  EXPECT_EQ(sessions(true).first, beside);
}

// A maintainer that is never woken: with one attached, a build keeps
// every session's price for the fast paths after it.
class IdleDoor : public engine::MaintainerDoor {
 public:
  void Wake() override {}
  void Kick() override {}
};

// Sessions bound to no agent are priced beside the book, and the bound
// ones over the agents' model history after it: the prices are those of
// every session priced at once over that history, with a thread or without.
TEST(AgentRows, SessionPricesInTwoPartsAreThePricesOfAllAtOnce) {
  const Time now = Now();
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused a thread" : "beside");
    TempDir dir;
    config::Config cfg = RowsConfigIn(dir.path());
    std::optional<ScopedThreadStarter> refuse;
    if (refused) refuse.emplace(kesh::testing::RefusingStarter());
    auto e = Engine::New(cfg, engine::WithFeatures());
    e->Needs().SetMaintainer(std::make_shared<IdleDoor>());
    const std::string claude = cfg.ClaudeProjects + "/p";
    // Tokens without a model go where the session's history says.
    PutFile(*e, claude + "/s1.jsonl", "s1", "",
            {ClaudeSample(now, "claude-opus-5", "s1", kMinute, 1000), ClaudeSample(now, "", "s1", 2 * kMinute, 300),
             ClaudeSample(now, "claude-haiku-4-5", "s1", 30 * kHour, 200)});
    PutFile(*e, claude + "/s2.jsonl", "s2", "",
            {ClaudeSample(now, "claude-haiku-4-5", "s2", 10 * kMinute, 50), ClaudeSample(now, "", "s2", kMinute, 7)});
    PutFile(*e, claude + "/s3.jsonl", "s3", "", {ClaudeSample(now, "no-such-model", "s3", kMinute, 9)});
    ASSERT_TRUE(SpoolStarts(dir.path(), now - kHour, dir.path()));
    (void)e->FastPath().ApplyHooks(now);
    ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& st) {
      st.EditSession(BindS1ToScout(st, now))->Model = "claude-opus-5";
    }));
    const wire::Snapshot snap = e->Snapshot(now);
    const wire::Agents* agents = snap.Get<wire::Agents>();
    ASSERT_NE(agents, nullptr);
    ASSERT_EQ(agents->agents.size(), 1u);
    const std::shared_ptr<const registry::State> st = e->Reg()->Model().Snapshot();
    const sessioncost::SegmentsBySession segs = SegmentsOf(agents->agents);
    ASSERT_TRUE(segs.contains(registry::SessionID(st->MachineID, "claude_code", "s1")));
    const std::shared_ptr<const sessioncost::SessionPrices> want = sessioncost::PriceTallies(
        WholeLifeTalliesLocked(*e, *st), st->Sessions, &e->Prices(), &segs, now);
    const std::shared_ptr<const sessioncost::SessionPrices> got = MemoOf(*e->FastLocked()).prices;
    ASSERT_NE(want, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(got->size(), 3u);
    EXPECT_TRUE(got->begin()->second.cost || !got->begin()->second.reason.empty());
    EXPECT_TRUE(e->Close());
  }
}

// With no maintainer to take the fast paths, a build prices only the rows
// it sends and keeps no prices: its sessions topic is, to the byte, the one
// a maintained engine sends, and a fast path after it prices afresh.
TEST(AgentRows, ABuildWithNoMaintainerPricesTheRowsItSendsAsAMaintainedOneDoes) {
  const Time now = Now();
  auto build = [&](bool maintained, bool refused) {
    TempDir dir;
    config::Config cfg = RowsConfigIn(dir.path());
    cfg.SessionWindow = 4;
    std::ofstream(dir.path() + "/" + std::string(registry::kMachineIDFile)) << "mac_0000aa";
    std::optional<ScopedThreadStarter> refuse;
    if (refused) refuse.emplace(kesh::testing::RefusingStarter());
    auto e = Engine::New(cfg, engine::WithFeatures());
    if (maintained) e->Needs().SetMaintainer(std::make_shared<IdleDoor>());
    const std::string claude = cfg.ClaudeProjects + "/p";
    PutFile(*e, claude + "/s1.jsonl", "s1", "",
            {ClaudeSample(now, "claude-opus-5", "s1", kMinute, 1000),
             ClaudeSample(now, "", "s1", 2 * kMinute, 300),
             ClaudeSample(now, "claude-haiku-4-5", "s1", 30 * kHour, 200)});
    PutFile(*e, claude + "/s1/subagents/agent-x.jsonl", "s1", "",
            {ClaudeSample(now, "claude-haiku-4-5", "s1", 3 * kMinute, 400000)});
    PutFile(*e, claude + "/s2.jsonl", "s2", "",
            {ClaudeSample(now, "claude-haiku-4-5", "s2", 10 * kMinute, 50)});
    PutFile(*e, claude + "/s3.jsonl", "s3", "",
            {ClaudeSample(now, "no-such-model", "s3", kMinute, 9)});
    PutFile(*e, claude + "/s4.jsonl", "s4", "",
            {ClaudeSample(now, "claude-opus-5", "s4", 5 * kHour, 80)});
    PutFile(*e, claude + "/s5.jsonl", "s5", "", {});
    // s1 to s3 stay open, so they are always sent; of the ended s4 to s6
    // the window of four sends the newest, s6, and leaves s4's price out.
    hooks::Spool spool(dir.path() + "/hooks.spool");
    int minutes = 60;
    for (const char* native : {"s1", "s2", "s3", "s4", "s5", "s6"}) {
      hooks::Event ev;
      ev.event = "SessionStart";
      ev.runtime = "claude_code";
      ev.at = now - (minutes--) * kMinute;
      ev.session_id = native;
      ev.cwd = "/src/acme";
      EXPECT_TRUE(spool.Append(ev));
      if (std::string_view(native) < "s4") continue;
      ev.event = "SessionEnd";
      ev.at += kMinute;
      EXPECT_TRUE(spool.Append(ev));
    }
    EXPECT_EQ(e->FastPath().ApplyHooks(now), 9);
    EXPECT_TRUE(e->Reg()->Model().Update([&](registry::State& st) {
      st.EditSession(BindS1ToScout(st, now))->Model = "claude-opus-5";
    }));
    const wire::Snapshot snap = e->Snapshot(now);
    std::string out;
    std::string natives;
    int priced = 0;
    if (const wire::Sessions* t = snap.Get<wire::Sessions>()) {
      for (const wire::Session& s : t->sessions) {
        priced += s.cost ? 1 : 0;
        natives += s.key.native_session_id + " ";
      }
      out = json::Encode(*t).value();
    }
    EXPECT_EQ(natives, "s3 s2 s1 s6 ");
    const auto kept = e->WithLock([&] { return MemoOf(*e->FastLocked()).prices; });
    EXPECT_EQ(kept != nullptr, maintained);
    if (kept) {
      EXPECT_EQ(kept->size(), 4u) << "every session with samples is priced";
    }
    // A fast path after the build reuses the kept prices, or with none
    // kept prices every session afresh.
    const auto [agents, sessions] = e->WithLock([&] { return FastRowsLocked(*e, now, *e->FastLocked()); });
    std::string fast = sessions ? json::Encode(*sessions).value() : "";
    EXPECT_TRUE(e->Close());
    return std::tuple{out, priced, fast};
  };
  const auto [want, priced, fast] = build(true, false);
  EXPECT_EQ(priced, 2);  // s1 and s2; s3's model has no price, s6 has no samples
  EXPECT_EQ(fast, want);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused a thread" : "beside");
    const auto [got, also_priced, again] = build(false, refused);
    EXPECT_EQ(got, want);
    EXPECT_EQ(also_priced, priced);
    EXPECT_EQ(again, want);
  }
}

TEST(AgentRows, ByRecordWithoutABookAsksForAWholeBuild) {
  TempDir dir;
  auto e = Engine::New(RowsConfigIn(dir.path()), engine::WithFeatures());
  FastInputs f;
  // The Locked reads under the engine's lock, as they require.
  AgentRecordRows r = e->WithLock([&] { return AgentsByRecordLocked(*e, Now(), f, {}); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.agents, nullptr);
  // After a build the book updates by record.
  (void)e->Snapshot(Now());
  std::shared_ptr<FastInputs> fast = e->WithLock([&] { return e->FastLocked(); });
  ASSERT_NE(fast->book, nullptr);
  r = e->WithLock([&] { return AgentsByRecordLocked(*e, Now(), *fast, {}); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(RowRecordBuilds(*e), 1);
  EXPECT_EQ(RowBuilds(*e), 1);
  ASSERT_TRUE(e->Close());
}

// Every topic of a snapshot, to the byte: the contract's JSON and each
// further topic's.
std::string SnapshotBytes(const wire::Snapshot& snap) {
  Result<std::string> out = json::Encode(snap);
  std::string bytes = out ? *out : "<" + out.error().text() + ">";
  for (const auto& [key, v] : snap.extra) {
    Result<std::string> one = v.JSON();
    bytes += "\n" + key + " " + (one ? *one : "<" + one.error().text() + ">");
  }
  return bytes;
}

// Empty when equal; else where the bytes part, with some of each side.
std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t from = i < 120 ? 0 : i - 120;
  return "at byte " + std::to_string(i) + "\n  kept  " + a.substr(from, 360) + "\n  fresh " +
         b.substr(from, 360);
}

// A full build brings the last build's row book forward; after each change
// it sends, to the byte, what a build with no book to bring gives.
TEST(AgentRows, FullBuildThroughTheKeptBookGivesTheFreshBuildsBytes) {
  TempDir dir;
  config::Config cfg = RowsConfigIn(dir.path());
  auto e = Engine::New(cfg, engine::WithFeatures());
  hooks::Spool spool(dir.path() + "/hooks.spool");
  Time t = Now();
  auto hook = [&](const std::string& native, const std::string& event) {
    hooks::Event ev;
    ev.event = event;
    ev.runtime = "claude_code";
    ev.at = t;
    ev.session_id = native;
    ev.cwd = dir.path();
    if (event == "PreToolUse") {
      ev.tool_name = "Bash";
      ev.tool_use_id = "tu-" + native;
    }
    ASSERT_TRUE(spool.Append(ev));
    EXPECT_EQ(e->FastPath().ApplyHooks(t), 1);
  };
  auto edit = [&](const std::function<void(registry::State&)>& fn) {
    ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& st) { fn(st); }));
  };
  auto bind = [&](const std::string& native, const std::string& agent) {
    edit([&](registry::State& st) {
      const std::string id = registry::SessionID(st.MachineID, "claude_code", native);
      st.EditSession(id)->AgentID = agent;
      st.Touch(id);
    });
  };
  auto put_agent = [&](const std::string& name) {
    edit([&](registry::State& st) {
      registry::Agent a;
      a.ID = "agt_scout";
      a.Name = name;
      a.Kind = "adhoc";
      a.FirstSeenAt = t - kHour;
      a.LastSeenAt = t;
      st.PutAgent(a);
      st.Touch(a.ID);
    });
  };
  auto tokens = [&](const std::string& native, int64_t input) {
    txindex::FileState fs;
    fs.SessionID = native;
    txindex::Sample s;
    s.Runtime = "claude";
    s.Model = "claude-opus-4-1";
    s.Session = native;
    s.At = t;
    s.Input = input;
    fs.Samples = {s};
    e->Index().Put(cfg.ClaudeProjects + "/p/" + native + ".jsonl", fs);
  };
  for (const char* native : {"n0", "n1", "n2", "n3"}) hook(native, "SessionStart");
  (void)e->Snapshot(t);

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"nothing but the clock", [] {}},
      {"session added", [&] { hook("n4", "SessionStart"); }},
      {"session changed", [&] { hook("n1", "PreToolUse"); }},
      {"tokens of one session", [&] { tokens("n2", 5000); }},
      {"agent added and bound", [&] { put_agent("scout"); bind("n0", "agt_scout"); bind("n3", "agt_scout"); }},
      {"agent renamed", [&] { put_agent("scout-2"); }},
      {"session moved off the agent", [&] { bind("n3", ""); }},
      {"agent removed", [&] {
         bind("n0", "");
         edit([](registry::State& st) {
           st.RemoveAgent("agt_scout");
           st.Touch("agt_scout");
         });
       }},
      {"session ended", [&] { hook("n2", "SessionEnd"); }},
      {"session removed", [&] {
         edit([&](registry::State& st) {
           const std::string id = registry::SessionID(st.MachineID, "claude_code", "n4");
           st.RemoveSession(id);
           st.Touch(id);
         });
       }},
      {"ours", [&] {
         edit([&](registry::State& st) { st.MarkOursAt("n1", t); });
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    t += 75 * kSecond;
    step.change();
    std::shared_ptr<registry::Book> book = e->FastLocked()->book;
    ASSERT_NE(book, nullptr);
    const std::string kept = SnapshotBytes(e->Snapshot(t));
    // The bringing forward may refuse (Ours moved); otherwise the book is the same one.
    if (step.name != "ours") {
      EXPECT_EQ(e->FastLocked()->book, book);
    }
    e->FastLocked()->book = nullptr;  // the next build has nothing to bring forward
    const std::string fresh = SnapshotBytes(e->Snapshot(t));
    EXPECT_EQ(FirstDifference(kept, fresh), "");
    EXPECT_NE(kept.find("\"sessions\""), std::string::npos);
    if (step.name == "agent renamed") {
      EXPECT_NE(kept.find("scout-2"), std::string::npos) << "the agent has a row";
    }
  }
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::agents
