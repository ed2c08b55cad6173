// The agents unit: agents and sessions, built whole by the full build and
// the live reads, and rebuilt by the maintain pass from the registry's row
// book record by record when the marks name them, else whole.
#include <algorithm>
#include <set>
#include <string_view>

#include "topics/agents/agent_spend.h"
#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/unit_run.h"
#include "places/state.h"
#include "topics/agents/internal/units.h"
#include "topics/agents/rows.h"

namespace kesh::topics::agents {

using engine::ChangeKeyOf;
using engine::ClockPlan;
using engine::ClockTopic;
using engine::Engine;
using engine::FastInputs;
using engine::KeyOf;
using engine::MovedFields;
using engine::PassPlan;
using engine::PassResult;
using engine::TopicEntry;
using engine::UnitRun;

namespace {

registry::BookUpdate BookUpdateOf(const TopicEntry* ses, const TopicEntry* ag, bool all_agents) {
  registry::BookUpdate u;
  for (const TopicEntry* e : {ses, ag}) {
    if (e == nullptr || e->whole) continue;
    for (const auto& [kind, ids] : e->ids) {
      std::vector<std::string>* to = kind == "session"          ? &u.Sessions
                                     : kind == "native_session" ? &u.Natives
                                     : kind == "agent"          ? &u.Agents
                                                                : nullptr;
      if (to) to->insert(to->end(), ids.begin(), ids.end());
    }
  }
  std::sort(u.Sessions.begin(), u.Sessions.end());
  std::sort(u.Natives.begin(), u.Natives.end());
  std::sort(u.Agents.begin(), u.Agents.end());
  u.AllAgents = all_agents;
  return u;
}

bool AgentIDsChanged(const wire::Agents* old_agents, const wire::Agents* new_agents) {
  if (old_agents == nullptr) return true;
  const auto& o = old_agents->agents;
  static const std::vector<wire::Agent> kNone;  // a temporary arm would copy every row
  const auto& n = new_agents ? new_agents->agents : kNone;
  if (o.size() != n.size()) return true;
  std::set<std::string_view> had;
  for (const wire::Agent& a : o) had.insert(a.id);
  for (const wire::Agent& a : n)
    if (!had.contains(a.id)) return true;
  return false;
}

template <class M>
KeyTimes ClockIDs(const M& m) {
  return KeyTimes(m.begin(), m.end());
}

}  // namespace

void WeekSpendLocked(Engine& e, Time now, wire::Agents& agents, FastInputs& f) {
  AgentSpendResult r = AgentSpendLocked(e, now, &agents, f.Held<wire::Spend>().get());
  KeepAgentSpend(f, std::move(r.records));
  RowsMemo memo = MemoOf(f);
  memo.week_next = r.next;
  memo.week_stale = false;
  KeepMemo(f, std::move(memo));
}

void BuildRows(UnitRun& run) {
  Engine& e = run.engine();
  std::shared_ptr<const RowSeams> seams_held;
  {
    AgentsState& st = StateOf(e);
    std::lock_guard lock(st.seams_mu);
    seams_held = st.seams;
  }
  static const RowSeams kNoSeams;
  const RowSeams& seams = seams_held ? *seams_held : kNoSeams;
  const PassPlan& p = run.Plan();
  FastInputs& f = run.Fast();
  PassResult& res = run.Result();
  ClockPlan& plan = run.Clocks();
  Time now = run.Now();
  bool& refresh_week = run.RefreshWeek();
  StateOf(e).work_repos = WorkReposOf(f);
  res.rows.ran = true;
  std::shared_ptr<const wire::Agents> agents;
  std::shared_ptr<const wire::Sessions> sessions;
  if (!run.Whole("sessions")) {
    registry::BookUpdate up =
        BookUpdateOf(p.records.Find("sessions"), p.records.Find("agents"), run.Whole("agents"));
    AgentRecordRows r = seams.rows_by_record ? seams.rows_by_record(now, f, up)
                                             : AgentsByRecordLocked(e, now, f, up);
    res.rows.changes = r.changes;
    res.rows.byRecord = r.ok;
    if (r.ok) {
      agents = r.agents;
      sessions = r.sessions;
      plan["agents"] = ClockTopic{.by = "agent", .ids = ClockIDs(r.changes.Agents), .merge = true};
      plan["sessions"] =
          ClockTopic{.by = "session", .ids = ClockIDs(r.changes.Sessions), .merge = true};
    }
  }
  if (!res.rows.byRecord) {
    AgentRows r = seams.rows_whole ? seams.rows_whole(now, f)
                                   : AgentsLocked(e, now, f.Held<wire::Runtimes>().get(), PendingOf(f), f,
                                                  f.unread.get());
    agents = r.agents;
    sessions = r.sessions;
    f.book = r.book;
    plan["agents"] = ClockTopic{.by = "agent", .ids = std::move(r.deadlines.Agents), .all = true};
    plan["sessions"] =
        ClockTopic{.by = "session", .ids = std::move(r.deadlines.Sessions), .all = true};
  }
  // Which sessions ended is decided and remembered by the work board
  // bridge, which is not part of this program: nothing to remember here.
  // The key is the one the value keeps, shared with the pass and the kept
  // fields: at thousands of sessions it runs to megabytes, and each copy
  // of it was held beside the others.
  const wire::TopicValue sessions_value = f.ValueOf(sessions);
  std::shared_ptr<const std::string> skey;
  if (sessions_value.Steady()) {
    if (Result<std::shared_ptr<const std::string>> k = sessions_value.SharedChangeKey()) skey = std::move(*k);
  }
  if (!skey) skey = std::make_shared<const std::string>(ChangeKeyOf(sessions_value));
  if (!refresh_week) {
    bool ids_changed = AgentIDsChanged(f.Held<wire::Agents>().get(), agents.get());
    if (res.rows.byRecord) {
      refresh_week = res.rows.changes.Membership || ids_changed;
    } else {
      // The names asked of the pass's kept fields, which name these three
      // (an edge from sessions to agents asks the same of them).
      const engine::AskedNames asked = e.Features().AskedFields("sessions");
      // By digest: the last key's text is made again only when its fields
      // were not kept.
      const engine::FastInputs::HeldKey was = e.Features().HeldKeyOf(f, "sessions");
      const engine::FastInputs::HeldKey now_key = e.Features().HeldKeyFor(sessions_value, skey);
      auto fields = MovedFields(
          *KeptFieldsOf(f, "sessions", was.digest, [&] { return e.Features().TextOf(was); }, nullptr, &asked),
          *KeptFieldsOf(f, "sessions", now_key.digest, [&] { return skey; }, nullptr, &asked));
      refresh_week = fields.contains("agent") || fields.contains("#rows") ||
                     fields.contains("key") || ids_changed;
    }
  }
  bool agents_held = res.rows.byRecord && res.rows.changes.Folded == 0 && !refresh_week &&
                     !(f.held_back && f.held_back->contains("agents"));
  if (refresh_week) {
    refresh_week = false;
    if (agents) {
      auto copy = std::make_shared<wire::Agents>(*agents);
      WeekSpendLocked(e, now, *copy, f);
      agents = std::move(copy);
    }
  } else if (std::shared_ptr<const AgentSpends> spend = AgentSpendOf(f); agents && spend) {
    auto copy = std::make_shared<wire::Agents>(*agents);
    for (wire::Agent& a : copy->agents) {
      auto it = spend->find(a.id);
      if (it != spend->end()) a.spend = it->second;
    }
    agents = std::move(copy);
  }
  run.CompareSharedKey("sessions", sessions_value, std::move(skey));
  if (!agents_held) {
    const wire::TopicValue agents_value = f.ValueOf(agents);
    run.Compare("agents", agents_value);
    f.Hold("agents", agents_value);
  }
  // The value compared, whose key is worked out.
  f.Hold("sessions", sessions_value);
  plan["agents"].held = MemoOf(f).week_next;
}

void BuildRowsFull(engine::FullRun& run) {
  Engine& e = run.engine();
  FastInputs& f = run.Fast();
  StateOf(e).work_repos = run.Inputs().work_repos;
  places::StartRowsBuildLocked(e, run.Inputs().work_repos);
  // The runtimes topic is held by now: a session held at its plan limit
  // reads capped. The last build's book is brought forward rather than
  // built again for every session.
  std::shared_ptr<FastInputs> was = e.FastLocked();
  AgentRows rows = AgentsLocked(e, run.Now(), f.Held<wire::Runtimes>().get(), PendingOf(f), f,
                                f.unread.get(), was ? was->book : nullptr);
  f.book = rows.book;
  f.Hold(rows.agents);
  f.Hold(rows.sessions);
  ClockPlan& plan = run.Clocks();
  plan["agents"] = ClockTopic{.held = MemoOf(f).week_next,
                              .by = "agent",
                              .ids = std::move(rows.deadlines.Agents),
                              .all = true};
  plan["sessions"] = ClockTopic{
      .by = "session",
      .ids = std::move(rows.deadlines.Sessions),
      .all = true};
  run.Out().Set(rows.agents);
  run.Out().Set(rows.sessions);
}

void BuildAgentSpendFull(engine::FullRun& run) {
  FastInputs& f = run.Fast();
  std::shared_ptr<const wire::Agents> held = f.Held<wire::Agents>();
  if (!held) return;
  auto agents = std::make_shared<wire::Agents>(*held);
  WeekSpendLocked(run.engine(), run.Now(), *agents, f);
  std::shared_ptr<const wire::Agents> out = std::move(agents);
  f.Hold(out);
  run.Out().Set(out);
  run.Clocks()["agents"].held = MemoOf(f).week_next;
}

void LiveRows(Engine& e, Time now, const FastInputs& f, wire::Snapshot& out) {
  auto [ag, ses] = FastRowsLocked(e, now, f);
  out.Set(ag);
  out.Set(ses);
}

std::vector<std::string> WorkReposOf(const FastInputs& f) {
  const RowsGathered* g = f.slots.Get<RowsGathered>();
  return g && g->work_repos ? *g->work_repos : std::vector<std::string>{};
}

void TakeRowsInputs(engine::InputsTake& take) {
  const RowsGathered& was = take.Held<RowsGathered>();
  auto next = std::make_shared<RowsGathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  if (engine::ValueMoved(was.work_repos, *next->work_repos)) {
    take.Whole("agents");
    take.Whole("sessions");
  }
  take.Keep(std::move(next));
}

void StartRowsPass(FastInputs& f, bool index, bool week, UnitRun* pass) {
  RowsMemo memo = MemoOf(f);
  bool changed = index || week;
  if (index) {
    memo.tok = {};
    memo.threads = {};
    memo.prices = nullptr;
    memo.burn = nullptr;
  }
  if (index || week) memo.week_stale = true;
  if (pass != nullptr) {
    // Each pass reads the repository evidence afresh.
    places::StartRowsBuildLocked(pass->engine(), WorkReposOf(f));
    Time now = pass->Now();
    pass->RefreshWeek() =
        memo.week_stale || (!IsZero(memo.week_next) && !(now < memo.week_next));
    if (memo.burn && !IsZero(memo.burn_next) && !(now < memo.burn_next)) {
      memo.burn = nullptr;
      changed = true;
    }
  }
  if (changed) KeepMemo(f, std::move(memo));
}

}  // namespace kesh::topics::agents
