#include "topics/agents/agent_spend.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/marks/clock_flips.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "topics/agents/rows.h"
#include "topics/runtimes/limits.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "txindex/store.h"

namespace kesh::topics::agents {

using sessioncost::AddInto;
using sessioncost::ModelKey;
using sessioncost::WindowTest;
using sessioncost::AllZero;
using sessioncost::BillingFor;
using sessioncost::Merge;
using sessioncost::Money;
using sessioncost::PriceBuckets;
using sessioncost::RegistrySessions;
using sessioncost::ResolveTally;
using sessioncost::SessionTally;
using sessioncost::TallyRuntime;
using sessioncost::TallySamples;

namespace agent_spend {

constexpr std::string_view kWeekNote =
    "the seven days ending now — one window for every runtime, so an agent's week does not empty "
    "itself when a plan's window resets";

int64_t Weighed(const wire::Tokens& t) { return t.input + t.output + t.cache_write; }

// The transcript tree a file lies in, as the registry's runtime word.
std::string_view RootRuntime(const config::Config& cfg, const std::string& p) {
  if (!cfg.ClaudeProjects.empty() && p.starts_with(cfg.ClaudeProjects)) return "claude_code";
  if (!cfg.CodexSessions.empty() && p.starts_with(cfg.CodexSessions)) return "codex";
  return "";
}

// The runtime's own id a file's usage belongs to; "" skips the file. A
// Codex thread's file goes to the session at the top of its chain.
std::string_view OwnID(const engine::ownerIndex& owners, std::string_view rt,
                       const txindex::FileState& fs) {
  if (rt == "codex" && !fs.ThreadID.empty()) return engine::OwnerIn(owners, true, fs.ThreadID, fs.SessionID);
  if (!fs.SessionID.empty()) return fs.SessionID;
  return fs.Samples.empty() ? std::string_view() : std::string_view(fs.Samples.front().Session);
}

// fn(session id, file) for each indexed file with samples that counts for a
// registry session and that wants(file) takes. The caller holds the
// engine's main lock.
template <class Want, class Fn>
void EachSessionFileIf(Engine& e, const std::string& machine, Want&& wants, Fn&& fn) {
  const config::Config& cfg = e.ConfigLocked();
  const std::shared_ptr<const engine::ownerIndex> owners = e.Needs().OwnerIndexLocked();
  e.Index().Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (!fs || fs->Samples.empty()) return;
    const std::string_view rt = RootRuntime(cfg, p);
    if (rt.empty()) return;
    const std::string_view own = OwnID(*owners, rt, *fs);
    if (own.empty() || !wants(*fs)) return;
    fn(registry::SessionID(machine, rt, own), *fs);
  });
}

template <class Fn>
void EachSessionFile(Engine& e, const std::string& machine, Fn&& fn) {
  EachSessionFileIf(e, machine, [](const txindex::FileState&) { return true; },
                    std::forward<Fn>(fn));
}

// What one agent gathered.
struct Acc {
  wire::Tokens week, today;
  Buckets weekModels, todayModels;
  int64_t sessions = 0;
  Priced cost;
};

std::string SpendSource(int64_t sessions, const std::string& source, const Priced& p) {
  const std::string first = fmt::format(
      "transcript usage records of {} {} bound to this agent in the 7 days ending now", sessions,
      sessions == 1 ? "session" : "sessions");
  const std::string reasons = Join(p.unpriced, "; ");
  if (p.rows > 0 && !p.unpriced.empty())
    return fmt::format(
        "{}, priced at API list ({}) against every sample in the same window; {}, so those tokens "
        "are counted and not priced; a valuation, not a bill",
        first, source, reasons);
  if (p.rows > 0)
    return fmt::format(
        "{}, priced at API list ({}) against every sample in the same window; a valuation, not a "
        "bill",
        first, source);
  return fmt::format("{}; {}, so no dollar figure is named", first, reasons);
}

double Round4(double x) { return std::round(x * 10000) / 10000; }

}  // namespace agent_spend

SegmentsBySession SegmentsOf(const std::vector<wire::Agent>& agents) {
  SegmentsBySession out;
  for (const wire::Agent& a : agents)
    for (const wire::Segment& seg : a.model_history)
      for (const std::string& id : seg.session_ids) out[id].push_back(&seg);
  return out;
}

windows::Bounds TrailingSevenDays(Time now) {
  return windows::Bounds{Truncate(now, kMinute) - 7 * 24 * kHour, now,
                         std::string(agent_spend::kWeekNote), true};
}

std::pair<windows::Bounds, std::map<std::string, windows::Bounds>> AgentSpendWindows(
    Time now, const wire::Spend* spend) {
  std::map<std::string, windows::Bounds> today;
  if (spend != nullptr)
    for (const wire::WindowBounds& b : spend->window_bounds)
      if (b.window == "today") today[b.runtime] = windows::Bounds{b.from, b.to, b.note, true};
  if (today.empty()) today[""] = windows::Today(now);
  return {TrailingSevenDays(now), std::move(today)};
}

std::map<std::string, wire::AgentSpend> AgentSpend(const AgentSpendInputs& in) {
  using namespace agent_spend;
  std::map<std::string, wire::AgentSpend> out;
  if (in.agents == nullptr || in.agents->empty() || in.state == nullptr || in.table == nullptr)
    return out;
  const registry::State& st = *in.state;
  std::map<std::string, Acc> accs;
  for (const wire::Agent& a : *in.agents) accs.try_emplace(a.id);
  const WindowTest test = [&](const std::string& rt, const SessionSample& s) {
    const bool week = in.week.Contains(s.At);
    auto it = in.today.find(TallyRuntime(rt));
    if (it == in.today.end()) it = in.today.find("");
    const bool today = it != in.today.end() && it->second.Contains(s.At);
    return std::pair{week, today};
  };
  const SegmentsBySession segs = SegmentsOf(*in.agents);
  std::map<std::string, SessionTally> tallies =
      TallySamples(in.samples ? *in.samples : std::vector<SessionSample>{}, st.Sessions, test);
  Buckets pool;
  for (auto& [id, t] : tallies) {
    auto rec = st.Sessions.find(id);
    const registry::Session* ses = rec == st.Sessions.end() ? nullptr : rec->second.get();
    auto sit = segs.find(id);
    ResolveTally(t, ses, sit == segs.end() ? nullptr : &sit->second, in.now);
    Acc* acc = nullptr;
    if (ses != nullptr && !ses->AgentID.empty() && !st.IsOursID(ses->NativeID, ses->ID)) {
      auto it = accs.find(ses->AgentID);
      if (it == accs.end() && in.joined != nullptr) {
        if (auto j = in.joined->find(ses->AgentID); j != in.joined->end()) it = accs.find(j->second);
      }
      if (it != accs.end()) acc = &it->second;
    }
    if (acc == nullptr) {
      AddInto(pool, t.week);
      continue;
    }
    if (t.sawWeek) {
      acc->sessions++;
      AddInto(acc->weekModels, t.week);
      for (const auto& [k, tok] : t.week) acc->week += tok;
    }
    AddInto(acc->todayModels, t.today);
    for (const auto& [k, tok] : t.today) acc->today += tok;
  }
  Priced machine = PriceBuckets(pool, *in.table);
  for (auto& [id, acc] : accs) {
    acc.cost = PriceBuckets(acc.weekModels, *in.table);
    machine = Merge(machine, acc.cost);
  }
  for (auto& [id, acc] : accs) {
    if (acc.sessions == 0) continue;
    wire::AgentSpend r;
    r.window = "7d";
    r.from = in.week.From;
    r.to = in.week.To;
    r.tokens = acc.week;
    r.today = acc.today;
    r.sessions = acc.sessions;
    r.machine_tokens = machine.tokens;
    std::vector<std::pair<ModelKey, wire::Tokens>> models(acc.weekModels.begin(),
                                                          acc.weekModels.end());
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) {
      return Weighed(a.second) > Weighed(b.second);
    });
    const int64_t all = Weighed(acc.week);
    int top = -1;
    double top_rate = 0;
    for (const auto& [key, tok] : models) {
      wire::AgentModelShare m;
      m.runtime = key.first == "claude" ? "claude_code" : key.first;
      m.model = key.second;
      m.tokens = tok;
      m.share = all > 0 ? static_cast<double>(Weighed(tok)) / static_cast<double>(all) : 0;
      if (const prices::Model* row = in.table->Lookup(key.first, key.second)) {
        if (top < 0 || row->Output > top_rate) {
          top = static_cast<int>(r.models.size());
          top_rate = row->Output;
        }
      }
      r.models.push_back(std::move(m));
    }
    if (top >= 0) r.models[static_cast<size_t>(top)].top_priced = true;
    if (acc.cost.rows > 0) {
      r.cost = Money(acc.cost, *in.table, in.billing);
      r.share = machine.amount > 0 ? Round4(acc.cost.amount / machine.amount) : 0;
    }
    if (machine.rows > 0) r.machine_cost = Money(machine, *in.table, in.billing);
    if (!AllZero(acc.today)) {
      Priced today = PriceBuckets(acc.todayModels, *in.table);
      if (today.rows > 0) r.today_cost = Money(today, *in.table, in.billing);
    }
    r.source = SpendSource(acc.sessions, in.table->Source(), acc.cost);
    out.emplace(id, std::move(r));
  }
  return out;
}

namespace agent_spend {
struct SamplesMemo {
  bool ok = false;
  const txindex::Store* of = nullptr;
  uint64_t gen = 0;
  std::string machine;
  std::shared_ptr<const std::vector<SessionSample>> out;
};
struct SamplesState {
  SamplesMemo memo;  // guarded by the engine's main mutex
};
}  // namespace agent_spend

std::shared_ptr<const std::vector<SessionSample>> SessionSamplesLocked(Engine& e,
                                                                       const registry::State& st) {
  using namespace agent_spend;
  SamplesMemo& m = e.Needs().StateOf<SamplesState>().memo;
  const txindex::Store& index = *e.Index().Store();
  const uint64_t gen = index.Gen();
  if (m.ok && m.of == &index && m.gen == gen && m.machine == st.MachineID) return m.out;
  auto out = std::make_shared<std::vector<SessionSample>>();
  EachSessionFile(e, st.MachineID, [&](const std::string& id, const txindex::FileState& fs) {
    for (const txindex::Sample& s : fs.Samples)
      out->push_back(SessionSample{id, s.Runtime, s.Model, s.At,
                                   wire::Tokens{s.Input, s.Output, s.CacheRead, s.CacheWrite}});
  });
  m = SamplesMemo{true, &index, gen, st.MachineID, std::move(out)};
  return m.out;
}

std::map<std::string, SessionTally> WholeLifeTalliesLocked(Engine& e, const registry::State& st) {
  using namespace agent_spend;
  std::map<std::string, SessionTally> out;
  sessioncost::Tallier tallier(st.Sessions, out);
  EachSessionFile(e, st.MachineID, [&](const std::string& id, const txindex::FileState& fs) {
    for (const txindex::Sample& s : fs.Samples) {
      const std::string& runtime = tallier.RuntimeOf(id, s.Runtime);
      tallier.Add(id, runtime, s.Model, wire::Tokens{s.Input, s.Output, s.CacheRead, s.CacheWrite},
                  true, false);
    }
  });
  return out;
}

AgentSpendResult AgentSpendLocked(Engine& e, Time now, wire::Agents* agents,
                                  const wire::Spend* spend) {
  AgentSpendResult res;
  if (agents == nullptr || agents->agents.empty()) return res;
  registry::Registry* reg = e.Reg();
  std::shared_ptr<const registry::State> st =
      reg ? reg->Model().Snapshot() : std::make_shared<const registry::State>();
  std::shared_ptr<const std::vector<SessionSample>> samples = SessionSamplesLocked(e, *st);
  AgentSpendInputs in;
  in.now = now;
  in.agents = &agents->agents;
  in.state = st.get();
  in.samples = samples.get();
  std::tie(in.week, in.today) = AgentSpendWindows(now, spend);
  in.table = &e.Prices();
  in.billing = [&e](const std::string& rt) { return topics::runtimes::BillingBasisLocked(e, rt); };
  in.joined = &StateOf(e).joined;
  std::map<std::string, wire::AgentSpend> by_id = AgentSpend(in);
  for (wire::Agent& a : agents->agents) {
    auto it = by_id.find(a.id);
    if (it != by_id.end()) a.spend = it->second;
  }
  res.records = by_id;
  for (const wire::Agent& a : agents->agents) {
    auto it = by_id.find(a.id);
    if (it != by_id.end()) res.records.try_emplace(a.name, it->second);
  }
  for (const SessionSample& s : *samples) {
    if (s.At < in.week.From) continue;
    const Time t = s.At <= now ? Truncate(s.At + 7 * 24 * kHour, kMinute) + kMinute
                               : Truncate(s.At, kMinute) + kMinute;
    res.next = wire::Sooner(res.next, t, now);
  }
  return res;
}

Time AgentWeekNextFlip(Time at, Time now) {
  if (at < now) return Truncate(at + 7 * 24 * kHour, kMinute) + kMinute;
  return engine::CeilMinute(at + kNanosecond);
}

std::pair<int, bool> BurnBucket(Time at, Time now) {
  const int64_t dist = std::max<int64_t>(0, (Truncate(now, kHour) - Truncate(at, kHour)) / kHour);
  if (dist >= 8) return {0, false};
  return {static_cast<int>(7 - dist), true};
}

Time BurnFrom(Time now) { return Truncate(now, kHour) - 7 * kHour; }

std::pair<Burn, Time> BurnLocked(Engine& e, const registry::State& st, Time now) {
  using namespace agent_spend;
  Burn out;
  bool any = false;
  // Most samples are older than the eight hours: told apart by one compare.
  const Time from = BurnFrom(now);
  // A session with nothing in the eight hours gets no row: its readers
  // take a missing row for eight empty hours, and most files are old, so
  // they are passed over before their session's id is made.
  const auto recent = [&](const txindex::FileState& fs) {
    return std::any_of(fs.Samples.begin(), fs.Samples.end(), [&](const txindex::Sample& s) {
      return s.At >= from && BurnBucket(s.At, now).second;
    });
  };
  EachSessionFileIf(e, st.MachineID, recent, [&](const std::string& id, const txindex::FileState& fs) {
    std::vector<int64_t>& row = out[id];
    if (row.empty()) row.assign(8, 0);
    for (const txindex::Sample& s : fs.Samples) {
      if (s.At < from) continue;
      auto [i, ok] = BurnBucket(s.At, now);
      if (!ok) continue;
      const int64_t n = s.Input + s.Output + s.CacheRead + s.CacheWrite;
      row[static_cast<size_t>(i)] += n;
      if (n != 0) any = true;
    }
  });
  return {std::move(out), any ? Truncate(now, kHour) + kHour : Time{}};
}

}  // namespace kesh::topics::agents
