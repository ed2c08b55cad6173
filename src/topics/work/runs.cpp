#include "topics/work/runs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <limits>
#include <unordered_set>

#include "base/maps.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "engine/agent_ids.h"
#include "engine/engine.h"
#include "engine/owner_grade.h"
#include "engine/reminder_notes.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "registry/bind.h"
#include "registry/store.h"
#include "topics/work/eta_notes.h"
#include "topics/work/observed_runs.h"
#include "topics/work/plan_notes.h"
#include "txindex/store.h"

namespace kesh::topics::work {
namespace {

constexpr size_t kBriefRunes = 240;
constexpr auto kMovedOn = std::chrono::seconds(2);

constexpr std::string_view kRule =
    "every run that is working or was never seen to finish, whatever its age, plus the run that "
    "launched each one; then the most recent of the rest";

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// What a build looks up per row, by hash over views into its inputs: tree
// lookups of copied strings dominated large builds. Each memo holds the
// answer of a pure rule for a name already seen.
struct runsLookups {
  std::unordered_map<std::string_view, const outputs::StepRecord*> steps;
  std::unordered_map<std::string_view, std::string> idForName;
  std::unordered_map<std::string_view, bool> generic;

  explicit runsLookups(const outputs::State* outs) {
    if (outs == nullptr || !outs->Steps) return;
    steps.reserve(outs->Steps->size());
    for (const auto& [key, rec] : *outs->Steps) {
      if (rec) steps.emplace(key, rec.get());
    }
  }
  // The stated step under the key when not blank; "" otherwise.
  std::string_view stated(std::string_view key) const {
    if (key.empty()) return {};
    auto it = steps.find(key);
    if (it == steps.end() || Blank(it->second->Text)) return {};
    return it->second->Text;
  }
  const std::string& agentIDFor(const engine::agentIDs& ids, std::string_view name) {
    auto it = idForName.find(name);
    if (it == idForName.end()) it = idForName.emplace(name, ids.agentIDForName(name)).first;
    return it->second;
  }
  bool isGeneric(std::string_view type) {
    auto it = generic.find(type);
    if (it == generic.end()) it = generic.emplace(type, registry::IsGenericAgentType(type)).first;
    return it->second;
  }
};

// "its session is <state>", one text per state word the rows share.
SharedText sessionIs(std::string_view state) {
  static const std::array<std::pair<std::string_view, SharedText>, 9> kKnown = [] {
    std::array<std::pair<std::string_view, SharedText>, 9> known;
    const std::string_view words[] = {wire::kStateWorking, wire::kStateWaiting, wire::kStateStalled,
                                      wire::kStateQuiet,   wire::kStateIdle,    wire::kStateCapped,
                                      wire::kStateDisconnected, wire::kStateAsleep, wire::kStateEnded};
    for (size_t i = 0; i < known.size(); i++) known[i] = {words[i], SharedText("its session is " + std::string(words[i]))};
    return known;
  }();
  for (const auto& [word, text] : kKnown) {
    if (word == state) return text;
  }
  return SharedText("its session is " + std::string(state));
}

// r is a fresh row.
void fillRootRow(wire::Run& r, const RunsInputs& in, const engine::agentIDs& ids, runsLookups& look,
                 const wire::Session& s) {
  r.agent_by = r.mission_by = r.step_by = "unknown";
  r.state = "running";
  r.tokens_known = true;
  r.id = s.id;
  r.started_at = s.started_at;
  r.ended_at = s.ended_at;
  r.tokens = s.tokens;
  r.runtime = s.key.runtime;
  // The session row carries the build's repositories of the session and
  // their place.
  r.repositories = s.repositories;
  r.where = s.where;
  if (s.key.runtime == "codex") r.native_id = s.key.native_session_id;
  if (s.activity && !IsZero(s.activity->at)) {
    r.last_seen = s.activity->at;
  } else if (!IsZero(s.ended_at)) {
    r.last_seen = s.ended_at;
  } else {
    r.last_seen = s.started_at;
  }
  const engine::ownerClock clock{in.now, in.stall_after};
  if (engine::ownerState(&s, clock) == engine::ownerWorking) {
    static const SharedText kWorking("its session is working");
    r.live = true;
    r.live_by = kWorking;
  } else {
    r.live_by = sessionIs(s.status.state);
  }
  r.open_waiting = engine::sessionOpenWaiting(s, clock);
  if (!IsZero(s.ended_at)) r.state = "done";
  if (s.agent && !s.agent->empty()) {
    const std::string named = s.agent->str();
    const registry::Agent* agent = in.reg ? in.reg->FindAgent(named) : nullptr;
    const std::string& bound = agent ? named : look.agentIDFor(ids, named);
    if (agent == nullptr && !bound.empty() && in.reg) agent = in.reg->FindAgent(bound);
    r.agent_id = bound;
    r.agent_by = "binding";
    r.agent = agent && !agent->Name.empty() ? agent->Name : named;
  } else {
    static const SharedText kNoAgent(
        "this session names no agent — `identify` names it, or declare it in .kesh/agent.toml");
    r.fix = kNoAgent;
  }
  // As stepFor, through the build's step index.
  if (std::string_view stated = look.stated(s.id); !stated.empty()) {
    r.step = stated;
    r.step_by = "stated";
  } else if (s.activity && !s.activity->tool.empty()) {
    if (s.activity->target.empty()) {
      r.step = s.activity->tool;
    } else {
      r.step.reserve(s.activity->tool.size() + 4 + s.activity->target.size());
      r.step.append(s.activity->tool).append(" · ").append(s.activity->target);
    }
    r.step_by = "observed_tool";
  }
  if (r.step.empty() && r.fix.empty()) {
    static const SharedText kNoStep("no step stated — `kesh step \"…\"` says what this run is doing");
    r.fix = kNoStep;
  }
}

void childLiveness(wire::Run& r, const outputs::SpawnRecord& sp, const wire::Run& parent) {
  if (!IsZero(sp.EndedAt)) {
    r.live_by = "it finished";
  } else if (sp.Background) {
    if (parent.state == "done") {
      r.live_by = "the session that launched it has ended, so its finish can no longer be reported";
    } else {
      r.live = true;
      r.live_by = "launched in the background and has not reported finishing";
    }
  } else if (parent.live && !(parent.last_seen > sp.At + kMovedOn)) {
    r.live = true;
    r.live_by = "the session that launched it is working and has not moved on";
  } else if (parent.live) {
    r.live_by =
        "its parent has worked since launching it, so the call returned — Kesh did not see the result, so "
        "the exact end is unknown";
    r.last_seen = sp.At;
  } else {
    r.live_by = "a sub-agent runs inside its parent's turn, and " + parent.live_by;
  }
}

// r is a fresh row.
void fillChildRow(wire::Run& r, runsLookups& look, const outputs::SpawnRecord& sp, const wire::Run& parent,
                  const std::unordered_map<std::string_view, const wire::Thread*>& threads,
                  const std::map<std::string, std::string>* credits) {
  r.agent_by = r.step_by = "spawn_call";
  r.mission_by = "unknown";
  r.state = "running";
  // The agent the launch is credited to, else the parent's.
  const std::string* credited = credits != nullptr ? FindIn(*credits, sp.Receipt) : nullptr;
  r.agent_id = credited != nullptr ? *credited : parent.agent_id;
  r.id = sp.Receipt;
  r.lineage.Edit().parent = sp.Parent;
  r.agent = sp.Type;
  r.step = sp.Step;
  r.lineage.Edit().brief = sp.Brief;
  r.started_at = sp.At;
  r.ended_at = sp.EndedAt;
  r.runtime = parent.runtime;
  r.repositories = parent.repositories;
  r.where = parent.where;
  r.last_seen = parent.last_seen;
  if (!IsZero(sp.EndedAt)) r.state = "done";
  childLiveness(r, sp, parent);
  if (!sp.Thread.empty()) {
    auto t = threads.find(sp.Thread);
    if (t != threads.end() && !(t->second->tokens == wire::Tokens{})) {
      r.tokens = t->second->tokens;
      r.tokens_known = true;
    }
  }
  // The per-run plan memo holds no threads yet, so only the spawn's own.
  if (!sp.Thread.empty()) {
    r.lineage.Edit().transcript_session.reserve(13 + sp.Thread.size());
    r.lineage.Edit().transcript_session.append("claude-child:").append(sp.Thread);
  }
  r.lineage.Edit().parent_agent = (parent.agent_by == "binding" || parent.agent_by == "identify") ? parent.agent : "";
  if (!r.tokens_known) {
    r.lineage.Edit().tokens_unknown_because = sp.Background ? "no spend records read yet for this sub-agent"
                                             : "a sub-agent that runs inside its parent's turn reports no cost of its own";
  }
  if (r.lineage->transcript_session.empty()) {
    r.lineage.Edit().transcript_because = "transcript not found yet — Kesh has not seen this sub-agent's file";
  }
  if (Blank(sp.Type)) {
    r.agent_by = "unknown";
    r.fix = "the spawner did not name this run — pass `subagent_type` when launching it";
  } else if (look.isGeneric(sp.Type)) {
    r.agent_by = "unknown";
    r.fix = "this run was launched as `" + sp.Type +
            "`, a generic type, so Kesh has no name for it — give the agent a charter in `.claude/agents/` and "
            "launch it with that `subagent_type`";
  }
  if (sp.Step.empty()) r.step_by = "unknown";
  // As childStatedStepLocked, through the build's step index.
  std::string_view stated = look.stated(sp.Thread);
  if (stated.empty()) stated = look.stated(sp.Receipt);
  if (!stated.empty()) {
    r.step = stated;
    r.step_by = "stated";
  }
}

}  // namespace

std::string_view stepStatedAt(const outputs::State* outs, std::initializer_list<std::string_view> keys) {
  if (outs == nullptr || !outs->Steps) return {};
  for (std::string_view k : keys) {
    if (k.empty()) continue;
    auto it = outs->Steps->find(k);
    if (it == outs->Steps->end() || !it->second) continue;
    if (!Blank(it->second->Text)) return it->second->Text;
  }
  return {};
}

std::string stepStatedUnder(const outputs::State* outs, const std::vector<std::string>& keys) {
  if (outs == nullptr || !outs->Steps) return "";
  for (const auto& k : keys) {
    if (std::string_view stated = stepStatedAt(outs, {k}); !stated.empty()) return std::string(stated);
  }
  return "";
}

std::pair<std::string, std::string> stepFor(const outputs::State* outs, const std::string& session,
                                            const wire::Session& row) {
  std::string stated = stepStatedUnder(outs, {session});
  if (!stated.empty()) return {stated, "stated"};
  if (row.activity && !row.activity->tool.empty()) {
    if (row.activity->target.empty()) return {row.activity->tool, "observed_tool"};
    return {row.activity->tool + " · " + row.activity->target, "observed_tool"};
  }
  return {"", "unknown"};
}

std::string childStatedStepLocked(const outputs::State* outs, const outputs::SpawnRecord& spawn) {
  // The per-run plan memo records no threads yet, so the spawn's own stands.
  return stepStatedUnder(outs, {spawn.Thread, spawn.Receipt});
}

namespace {

// Where the first n runes of s end, when more follow; one pass.
std::optional<size_t> afterRunes(std::string_view s, size_t n) {
  // A rune takes at least one byte: n bytes or fewer are n runes or fewer.
  if (s.size() <= n) return std::nullopt;
  // Briefs are mostly ASCII, a rune per byte: that prefix is skipped a word
  // at a time.
  size_t at = 0;
  while (at + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, s.data() + at, 8);
    if (word & 0x8080808080808080ULL) break;
    at += 8;
  }
  while (at < n && static_cast<unsigned char>(s[at]) < 0x80) at++;
  if (at == n) return at;  // more follows: s is longer than n
  for (size_t k = at; at < s.size(); k++) {
    if (k == n) return at;
    const auto c = static_cast<unsigned char>(s[at]);
    at += c < 0x80 ? 1 : static_cast<size_t>(std::max(1, DecodeRune(s.substr(at)).size));
  }
  return std::nullopt;
}

// Which rows the window sends.
std::vector<bool> windowMask(const std::vector<wire::Run>& rows, int64_t window) {
  std::vector<bool> kept(rows.size(), true);
  if (window <= 0 || static_cast<size_t>(window) >= rows.size()) return kept;
  kept.assign(rows.size(), false);
  size_t n = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const auto& r = rows[i];
    if (r.live || (IsZero(r.ended_at) && r.state != "done")) {
      kept[i] = true;
      n++;
    }
  }
  for (size_t i = 0; i < rows.size() && n < static_cast<size_t>(window); i++) {
    if (!kept[i]) {
      kept[i] = true;
      n++;
    }
  }
  std::unordered_set<std::string_view> parents;
  for (size_t i = 0; i < rows.size(); i++) {
    if (kept[i] && !rows[i].lineage->parent.empty()) parents.insert(rows[i].lineage->parent);
  }
  for (size_t i = 0; i < rows.size(); i++) {
    if (!kept[i] && parents.contains(rows[i].id)) kept[i] = true;
  }
  return kept;
}

}  // namespace

std::vector<wire::Run> windowRuns(const std::vector<wire::Run>& rows, int64_t window) {
  const std::vector<bool> kept = windowMask(rows, window);
  std::vector<wire::Run> out;
  for (size_t i = 0; i < rows.size(); i++) {
    if (kept[i]) out.push_back(rows[i]);
  }
  return out;
}

namespace {

// What one build settles before any row is made: the rule memos, each
// session's and each launched sub-agent's place in topic order, and the
// detected outputs by thread. Views into the inputs, which outlive it.
struct runsPlan {
  const RunsInputs& in;
  engine::agentIDs ids;
  runsLookups look;
  const std::vector<wire::Session>& sessions;
  std::unordered_map<std::string_view, const wire::Thread*> threads;
  struct childOf {
    const outputs::SpawnRecord* spawn;
    size_t parent;  // the parent's session
  };
  std::vector<childOf> children;
  // A row's place in topic order: parentless first, later start first.
  struct sortKey {
    bool parentless;
    Time started;
    bool operator<(const sortKey& o) const {
      if (parentless != o.parentless) return parentless;
      return started > o.started;
    }
  };
  std::vector<sortKey> keys;   // by session, then by child
  std::vector<size_t> order;   // sessions and children in topic order
  std::vector<size_t> place;   // by session, then by child, then by Codex row
  std::unordered_map<std::string_view, int64_t> outputsByThread;
  // The Codex child rows, newest first, once made (codexRows).
  std::optional<codexChildBuild> codex;

  static const std::vector<wire::Session>& sessionsOf(const RunsInputs& in) {
    static const std::vector<wire::Session> kNoSessions;
    return in.sessions ? in.sessions->sessions : kNoSessions;
  }

  explicit runsPlan(const RunsInputs& inputs)
      : in(inputs), ids(engine::newAgentIDs(inputs.reg)), look(inputs.outs), sessions(sessionsOf(inputs)) {
    // The first session of each id is the parent its spawns name.
    std::unordered_map<std::string_view, size_t> root_by_id;
    root_by_id.reserve(sessions.size());
    for (size_t i = 0; i < sessions.size(); i++) {
      root_by_id.emplace(sessions[i].id, i);
      for (const auto& t : sessions[i].rare->threads) threads.emplace(t.id, &t);
    }
    if (in.outs && in.outs->Spawns) {
      children.reserve(in.outs->Spawns->size());
      for (const auto& [key, sp] : *in.outs->Spawns) {
        if (!sp || sp->Codex) continue;
        auto p = root_by_id.find(sp->Parent);
        if (p == root_by_id.end()) continue;
        children.push_back(childOf{sp.get(), p->second});
      }
    }
    // Rows are large: their places are sorted first (parentless first, later
    // start first, stable), then each row is built once where it stays.
    // The Codex child rows, which need the root rows, take their places
    // among the children later (placeCodex); no root moves then.
    const size_t n = sessions.size() + children.size();
    keys.reserve(n);
    for (const auto& s : sessions) keys.push_back(sortKey{true, s.started_at});
    for (const auto& c : children) keys.push_back(sortKey{c.spawn->Parent.empty(), c.spawn->At});
    order.resize(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](size_t x, size_t y) { return keys[x] < keys[y]; });
    place.resize(n);
    for (size_t k = 0; k < n; k++) place[order[k]] = k;
    if (in.outs && in.outs->Detected) {
      for (const auto& [key, d] : *in.outs->Detected) {
        if (d && !d->Thread.empty()) outputsByThread[d->Thread]++;
      }
    }
  }
  size_t size() const { return sessions.size() + children.size() + (codex ? codex->runs.size() : 0); }

  // The Codex child rows under the root rows, where root(i) is session i's
  // row; made once, then placed among the children, each after the
  // children that started at the same instant.
  template <class RootAt>
  void codexRows(RootAt&& rootAt) {
    if (codex) return;
    codex.emplace();
    if (in.codex == nullptr) return;
    RootRuns roots;
    roots.reserve(sessions.size());
    for (size_t i = 0; i < sessions.size(); i++) roots.emplace(sessions[i].id, &rootAt(i));
    *codex = codexChildRunsWith(in.now, in.reg, in.outs, roots, *in.codex);
    placeCodex();
  }
  void placeCodex() {
    const size_t n = order.size();
    const std::vector<wire::Run>& rows = codex->runs;
    if (rows.empty()) return;
    place.resize(n + rows.size());
    size_t k = 0, c = 0, at = 0;
    while (k < n || c < rows.size()) {
      const bool next_codex =
          c < rows.size() && (k == n || sortKey{rows[c].lineage->parent.empty(), rows[c].started_at} < keys[order[k]]);
      if (next_codex) {
        place[n + c++] = at++;
      } else {
        place[order[k++]] = at++;
      }
    }
  }

  // r is a fresh row.
  void root(wire::Run& r, size_t i) { fillRootRow(r, in, ids, look, sessions[i]); }
  void child(wire::Run& r, size_t c, const wire::Run& parent) {
    fillChildRow(r, look, *children[c].spawn, parent, threads, in.spawn_credits);
  }
  void countOutputs(wire::Run& r) const {
    if (outputsByThread.empty()) return;
    auto it = outputsByThread.find(r.id);
    if (it != outputsByThread.end()) r.outputs = it->second;
  }
  void rootFacts() const { factsOf(in); }
  static void factsOf(const RunsInputs& in) {
    if (!in.root_facts) return;
    for (const wire::Session& s : sessionsOf(in)) {
      in.root_facts->Set(s.id, rootFact{.waiting = engine::ownerState(&s, engine::ownerClock{}) == engine::ownerNeedsYou,
                                        .native = s.key.native_session_id.str(),
                                        .ended = !IsZero(s.ended_at)});
    }
    in.root_facts->Settle();
  }
};

// Whether every row of this build comes out equal to the one at its place
// in the earlier build's tree. Rows are made one at a time in one reused
// row, so nothing is kept: an unchanged build allocates almost nothing.
// Stops at the first row that differs.
bool sameRowsAs(runsPlan& plan, const wire::Runs& before) {
  const size_t plain = plan.sessions.size() + plan.children.size();
  const std::vector<wire::Run>& old = before.All();
  if (before.window != plan.in.window || old.size() < plain) return false;
  // Assigning from a fresh row clears every member and keeps the strings'
  // buffers for the next row.
  static const wire::Run kFresh{};
  wire::Run r;
  const auto same = [&plan](wire::Run& row, const wire::Run& was) {
    plan.countOutputs(row);
    // A built row carries nothing attached; the earlier topic's rows may
    // (the published one), and their attachments are no part of the build.
    row.observed = was.observed;
    row.plan = was.plan;
    row.eta = was.eta;
    // A sent row's long brief was cut; equal rows give the same window, so
    // the same rows are sent and cut again.
    if (was.lineage->brief_truncated) {
      std::optional<size_t> at = afterRunes(row.lineage->brief, kBriefRunes);
      if (!at) return false;
      wire::RunLineage& l = row.lineage.Edit();
      l.brief.resize(*at);
      l.brief_truncated = true;
    }
    return row == was;
  };
  for (size_t i = 0; i < plan.sessions.size(); i++) {
    r = kFresh;
    plan.root(r, i);
    if (!same(r, old[plan.place[i]])) return false;
  }
  // Every root row is as before, so the children read their parents there.
  plan.codexRows([&](size_t i) -> const wire::Run& { return old[plan.place[i]]; });
  if (old.size() != plan.size()) return false;
  for (size_t c = 0; c < plan.children.size(); c++) {
    r = kFresh;
    plan.child(r, c, old[plan.place[plan.children[c].parent]]);
    if (!same(r, old[plan.place[plan.sessions.size() + c]])) return false;
  }
  for (size_t c = 0; c < plan.codex->runs.size(); c++) {
    r = plan.codex->runs[c];
    if (!same(r, old[plan.place[plain + c]])) return false;
  }
  return true;
}

wire::Runs runsBuilt(runsPlan& plan) {
  const size_t plain = plan.sessions.size() + plan.children.size();
  std::vector<wire::Run> rows(plain);
  for (size_t i = 0; i < plan.sessions.size(); i++) plan.root(rows[plan.place[i]], i);
  // The roots keep their places when the Codex rows come in.
  plan.codexRows([&](size_t i) -> const wire::Run& { return rows[plan.place[i]]; });
  rows.resize(plan.size());
  for (size_t c = 0; c < plan.codex->runs.size(); c++) {
    rows[plan.place[plain + c]] = std::move(plan.codex->runs[c]);
  }
  for (size_t c = 0; c < plan.children.size(); c++) {
    plan.child(rows[plan.place[plan.sessions.size() + c]], c, rows[plan.place[plan.children[c].parent]]);
  }
  for (auto& r : rows) plan.countOutputs(r);
  wire::Runs out;
  wire::Authority auth;
  for (const auto& r : rows) auth.AddRun(r);
  out.authority = auth;
  out.total = static_cast<int64_t>(rows.size());
  out.window = plan.in.window;
  const std::vector<bool> kept = windowMask(rows, plan.in.window);
  // The rows as built from their inputs: the observed readings, plans and
  // ETA lines are attached over them by the caller (runsLocked), so an
  // unmoved build still compares equal to the one before.
  auto tree = std::make_shared<std::vector<wire::Run>>(std::move(rows));
  const size_t sent = size_t(std::count(kept.begin(), kept.end(), true));
  for (size_t i = 0; i < tree->size(); i++) {
    if (!kept[i]) continue;
    wire::Run& r = (*tree)[i];
    if (std::optional<size_t> at = afterRunes(r.lineage->brief, kBriefRunes)) {
      wire::RunLineage& l = r.lineage.Edit();
      l.brief.resize(*at);
      l.brief_truncated = true;
    }
  }
  // Every row sent: the list is the tree, held once.
  if (sent == tree->size()) {
    out.runs = std::move(*tree);
  } else {
    out.runs.reserve(sent);
    for (size_t i = 0; i < tree->size(); i++) {
      if (kept[i]) out.runs.push_back((*tree)[i]);
    }
  }
  out.rows = static_cast<int64_t>(out.runs.size());
  if (out.rows < out.total) {
    out.rule = kRule;
    out.tree = std::move(tree);
  }
  return out;
}

// Hands the Codex build's path holders and clock span to the caller.
void codexOut(runsPlan& plan) {
  if (plan.in.codex_out == nullptr || !plan.codex) return;
  *plan.in.codex_out = std::move(*plan.codex);
  plan.in.codex_out->runs.clear();
}

}  // namespace

void RootFacts::Set(std::string_view id, const rootFact& f) {
  // An id or native id past 2 GiB cannot be told apart from a flag: such
  // an id is no session's.
  if (id.size() >= kFlag || f.native.size() >= kFlag) return;
  span s;
  s.at = static_cast<uint32_t>(text_.size());
  s.id = static_cast<uint32_t>(id.size()) | (f.waiting ? kFlag : 0);
  s.native = static_cast<uint32_t>(f.native.size()) | (f.ended ? kFlag : 0);
  text_.append(id).append(f.native);
  rows_.push_back(s);
}

void RootFacts::Settle() {
  // Stable, so that of one id's facts the last set stays last.
  std::stable_sort(rows_.begin(), rows_.end(), [this](const span& a, const span& b) { return idOf(a) < idOf(b); });
  std::vector<span> kept;
  kept.reserve(rows_.size());
  std::string text;
  size_t bytes = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i + 1 < rows_.size() && idOf(rows_[i + 1]) == idOf(rows_[i])) continue;
    kept.push_back(rows_[i]);
    bytes += (rows_[i].id & ~kFlag) + (rows_[i].native & ~kFlag);
  }
  // The buffer made again with the kept rows alone, in id order.
  text.reserve(bytes);
  for (span& s : kept) {
    const size_t size = (s.id & ~kFlag) + (s.native & ~kFlag);
    const auto at = static_cast<uint32_t>(text.size());
    text.append(std::string_view(text_).substr(s.at, size));
    s.at = at;
  }
  rows_ = std::move(kept);
  text_ = std::move(text);
}

RootFacts::Row RootFacts::rowAt(size_t i) const {
  const span& s = rows_[i];
  const uint32_t id = s.id & ~kFlag;
  return Row{idOf(s), rootFact{.waiting = (s.id & kFlag) != 0,
                               .native = std::string(std::string_view(text_).substr(s.at + id, s.native & ~kFlag)),
                               .ended = (s.native & kFlag) != 0}};
}

RootFacts::const_iterator RootFacts::find(std::string_view id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [this](const span& r, std::string_view k) { return idOf(r) < k; });
  if (it == rows_.end() || idOf(*it) != id) return end();
  return {this, static_cast<size_t>(it - rows_.begin())};
}

wire::Runs runsWith(const RunsInputs& in) {
  runsPlan plan(in);
  plan.rootFacts();
  wire::Runs out = runsBuilt(plan);
  codexOut(plan);
  return out;
}

std::shared_ptr<const wire::Runs> runsOver(const RunsInputs& in, std::shared_ptr<const wire::Runs> before) {
  runsPlan plan(in);
  plan.rootFacts();
  std::shared_ptr<const wire::Runs> out =
      before && sameRowsAs(plan, *before) ? before : std::make_shared<const wire::Runs>(runsBuilt(plan));
  codexOut(plan);
  return out;
}

namespace {

// Appends the bytes of the members, each number in a self-delimiting
// variable width, each text and list with its length before it and each
// optional with a mark, so that two packings are equal exactly when the
// members are.
class rootPacker {
 public:
  explicit rootPacker(std::string& out) : out_(out) {}
  void num(int64_t v) {
    // Zigzag, so that small negatives stay short too; seven bits a byte.
    uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    while (u >= 0x80) {
      out_.push_back(static_cast<char>(u | 0x80));
      u >>= 7;
    }
    out_.push_back(static_cast<char>(u));
  }
  void flag(bool v) { out_.push_back(v ? '\1' : '\0'); }
  void text(std::string_view v) {
    num(static_cast<int64_t>(v.size()));
    out_.append(v);
  }
  void at(Time t) { num(t.time_since_epoch().count()); }
  // A time after the row's base time, which is packed before it: the zero
  // time alone, else how far it lies from the base (wrapping, so that no
  // pair of times overflows; one base gives each distance one time).
  void after(Time t, Time base) {
    flag(IsZero(t));
    if (IsZero(t)) return;
    const uint64_t d = static_cast<uint64_t>(t.time_since_epoch().count()) -
                       static_cast<uint64_t>(base.time_since_epoch().count());
    num(static_cast<int64_t>(d));
  }
  // A text as the previous row's same member, packed before it: one byte
  // when they are equal, as most rows share their runtime and state.
  void textAfter(std::string_view v, const std::string* prev) {
    const bool same = prev != nullptr && v == *prev;
    flag(same);
    if (!same) text(v);
  }
  void tokens(const wire::Tokens& t) {
    num(t.input);
    num(t.output);
    num(t.cache_read);
    num(t.cache_write);
  }
  void texts(const std::vector<std::string>& v) {
    num(static_cast<int64_t>(v.size()));
    for (const std::string& t : v) text(t);
  }

 private:
  std::string& out_;
};

// Appends the packing of s to out; prev is the row packed before it in the
// same order (null for the first). Two runs of rows pack alike exactly when
// their members are alike row by row: a member packed as its previous
// row's is equal to it on both sides, and so on back to the first row.
void packRoot(std::string& out, const wire::Session& s, const wire::Session* prev) {
  rootPacker p(out);
  p.text(s.id);
  p.textAfter(s.key.runtime, prev != nullptr ? &prev->key.runtime.str() : nullptr);
  p.text(s.key.native_session_id);
  p.textAfter(s.status.state, prev != nullptr ? &prev->status.state.str() : nullptr);
  p.text(s.status.evidence.rare->signal);
  p.text(s.visibility.hidden_because);
  p.at(s.started_at);
  p.after(s.ended_at, s.started_at);
  p.tokens(s.tokens);
  p.flag(s.activity.has_value());
  if (s.activity) {
    p.text(s.activity->tool);
    p.text(s.activity->target);
    p.after(s.activity->at, s.started_at);
  }
  const std::optional<Time>& last = s.status.evidence.last_event_at;
  p.flag(last.has_value());
  if (last) p.after(*last, s.started_at);
  const std::optional<bool>& alive = s.status.evidence.pid_alive;
  p.flag(alive.has_value());
  if (alive) p.flag(*alive);
  p.flag(s.pid.has_value());
  p.flag(s.agent.has_value());
  if (s.agent) p.text(*s.agent);
  p.num(static_cast<int64_t>(s.repositories.size()));
  for (const wire::RowRepository& r : s.repositories) {
    p.text(r.id);
    p.text(r.name);
    p.text(r.relation);
    p.flag(r.last.has_value());
    if (r.last) p.after(*r.last, s.started_at);
  }
  p.flag(s.where.has_value());
  if (s.where) {
    p.text(s.where->text);
    p.texts(s.where->keys);
    p.texts(s.where->unplaced);
  }
  p.num(static_cast<int64_t>(s.rare->threads.size()));
  for (const wire::Thread& t : s.rare->threads) {
    p.text(t.id);
    p.tokens(t.tokens);
  }
}

// A state is the same only while the one read is still held by someone: a
// freed state's address may be given to a new one.
template <class T>
bool sameState(const T* now, const T* was, const std::weak_ptr<const T>& owner) {
  return now == was && (now == nullptr || !owner.expired());
}

// Whether the Codex child rows would read as the build of read did; the
// index's change counter is brought forward when only other files moved.
bool codexReadsAsBefore(RunsRead& read, const RunsInputs& in) {
  const codexChildInputs* c = in.codex;
  if (c == nullptr || c->cfg == nullptr) return !read.codex;
  if (!read.codex) return false;
  RunsRead::codexRead& k = *read.codex;
  const config::Config& cfg = *c->cfg;
  static const engine::childCredits kNoCredits;
  if (k.index != c->index || k.claude_root != cfg.ClaudeProjects || k.codex_root != cfg.CodexSessions ||
      k.retention != cfg.Retention || k.working_gap != cfg.WorkingGap ||
      !(k.credits == (c->credits != nullptr ? *c->credits : kNoCredits))) {
    return false;
  }
  if (c->index == nullptr || !c->owner) return true;
  if (c->index->OwnerGen() != k.owner_gen) return false;
  const uint64_t gen = c->index->Gen();
  if (gen == k.gen) return true;
  if (codexFilesOf(cfg, *c->index) != k.files) return false;
  k.gen = gen;
  return true;
}

void recordCodexReads(RunsRead& read, const RunsInputs& in, const codexChildBuild& built) {
  const codexChildInputs* c = in.codex;
  if (c == nullptr || c->cfg == nullptr) {
    read.codex.reset();
    return;
  }
  RunsRead::codexRead& k = read.codex.emplace();
  k.index = c->index;
  k.gen = built.gen;
  k.owner_gen = built.owner_gen;
  k.files = built.files;
  k.claude_root = c->cfg->ClaudeProjects;
  k.codex_root = c->cfg->CodexSessions;
  k.retention = c->cfg->Retention;
  k.working_gap = c->cfg->WorkingGap;
  if (c->credits != nullptr) k.credits = *c->credits;
  read.from = std::max(read.from, built.from);
  read.until = std::min(read.until, built.until);
}

bool readsAsBefore(RunsRead& read, const RunsInputs& in) {
  if (!codexReadsAsBefore(read, in)) return false;
  if (!read.valid || !sameState(in.reg, read.reg, read.reg_owner) ||
      !sameState(in.outs, read.outs, read.outs_owner) || in.stall_after != read.stall_after ||
      in.window != read.window || IsZero(in.now) != read.zero_now || in.now < read.from || in.now >= read.until) {
    return false;
  }
  if (in.spawn_credits != nullptr ? *in.spawn_credits != read.spawn_credits : !read.spawn_credits.empty()) {
    return false;
  }
  if (read.sessions != nullptr && sameState(in.sessions, read.sessions, read.sessions_owner)) return true;
  const std::vector<wire::Session>& ses = runsPlan::sessionsOf(in);
  if (ses.size() != read.root_ends.size()) return false;
  std::string packed;
  size_t from = 0;
  for (size_t i = 0; i < ses.size(); i++) {
    packed.clear();
    packRoot(packed, ses[i], i > 0 ? &ses[i - 1] : nullptr);
    const size_t end = read.root_ends[i];
    if (std::string_view(packed) != std::string_view(read.roots).substr(from, end - from)) return false;
    from = end;
  }
  return true;
}

void recordReads(RunsRead& read, const RunsInputs& in, const std::shared_ptr<const registry::State>& reg,
                 const std::shared_ptr<const outputs::State>& outs,
                 const std::shared_ptr<const wire::Sessions>& sessions) {
  read.valid = (in.reg == nullptr || reg.get() == in.reg) && (in.outs == nullptr || outs.get() == in.outs);
  read.reg = in.reg;
  read.outs = in.outs;
  read.reg_owner = in.reg != nullptr ? reg : nullptr;
  read.outs_owner = in.outs != nullptr ? outs : nullptr;
  const bool owned = in.sessions != nullptr && sessions.get() == in.sessions;
  read.sessions = owned ? in.sessions : nullptr;
  read.sessions_owner = owned ? sessions : nullptr;
  read.stall_after = in.stall_after;
  read.window = in.window;
  if (in.spawn_credits != nullptr) {
    read.spawn_credits = *in.spawn_credits;
  } else {
    read.spawn_credits.clear();
  }
  read.zero_now = IsZero(in.now);
  read.from = Time::min();
  read.until = Time::max();
  const std::vector<wire::Session>& ses = runsPlan::sessionsOf(in);
  read.roots.clear();
  read.root_ends.clear();
  read.root_ends.reserve(ses.size());
  // The clock reaches a row only through the offline check: its grade holds
  // on either side of the instant its session goes offline.
  const bool clocked = !read.zero_now && in.stall_after > Duration{0};
  for (size_t i = 0; i < ses.size(); i++) {
    const wire::Session& s = ses[i];
    packRoot(read.roots, s, i > 0 ? &ses[i - 1] : nullptr);
    // Past 32 bits of packings no end would fit: such reads are never
    // taken as before.
    if (read.roots.size() > std::numeric_limits<uint32_t>::max()) read.valid = false;
    read.root_ends.push_back(static_cast<uint32_t>(read.roots.size()));
    if (!clocked || !IsZero(s.ended_at) || s.pid.has_value() || s.status.evidence.pid_alive.has_value()) continue;
    Time last = s.started_at;
    const std::optional<Time>& last_event = s.status.evidence.last_event_at;
    if (last_event.has_value() && !IsZero(*last_event)) last = *last_event;
    if (IsZero(last)) continue;
    const Time mark = last + in.stall_after;
    if (mark <= in.now) {
      read.from = std::max(read.from, mark);
    } else {
      read.until = std::min(read.until, mark);
    }
  }
  // Kept until the next build: room left from growing it is let go.
  if (read.roots.capacity() > read.roots.size() + read.roots.size() / 8 + 64) read.roots.shrink_to_fit();
  read.root_ends.shrink_to_fit();
}

}  // namespace

std::shared_ptr<const wire::Runs> runsOverRead(const RunsInputs& in, std::shared_ptr<const wire::Runs> before,
                                               RunsRead& read, const std::shared_ptr<const registry::State>& reg,
                                               const std::shared_ptr<const outputs::State>& outs,
                                               const std::shared_ptr<const wire::Sessions>& ses) {
  if (before && readsAsBefore(read, in)) {
    // Its rows read as the recorded roots: a later build may know it by identity.
    if (in.sessions != nullptr && ses.get() == in.sessions && read.sessions != in.sessions) {
      read.sessions = in.sessions;
      read.sessions_owner = ses;
    }
    runsPlan::factsOf(in);
    return before;
  }
  // The Codex rows' reads come with the build.
  codexChildBuild codex;
  RunsInputs with = in;
  if (with.codex_out == nullptr) with.codex_out = &codex;
  std::shared_ptr<const wire::Runs> built = runsOver(with, std::move(before));
  recordReads(read, in, reg, outs, ses);
  recordCodexReads(read, in, *with.codex_out);
  return built;
}

namespace {

// Whether the published topic carries these very attachments: on every row
// of its tree the reading and plan attached to that row (none where none
// is), on every sent row also its ETA line. Read from the rows themselves,
// so that the attachments need not be kept beside them (at thousands of
// runs they weighed as much as the rows).
bool attachedSame(const wire::Runs& was, const std::vector<RunAttach>& tree, const std::vector<RunAttach>& sent) {
  const std::vector<wire::Run>& had = was.All();
  size_t k = 0;
  for (size_t i = 0; i < had.size(); ++i) {
    const RunAttach* a = k < tree.size() && tree[k].at == i ? &tree[k++] : nullptr;
    if (a ? (had[i].observed != a->observed || had[i].plan != a->plan) : (had[i].observed || had[i].plan)) {
      return false;
    }
  }
  if (k != tree.size()) return false;
  k = 0;
  for (size_t i = 0; i < was.runs.size(); ++i) {
    const RunAttach* s = k < sent.size() && sent[k].at == i ? &sent[k++] : nullptr;
    const wire::Run& h = was.runs[i];
    if (s ? (h.observed != s->observed || h.plan != s->plan || h.eta != s->eta)
          : (h.observed || h.plan || h.eta)) {
      return false;
    }
  }
  return k == sent.size();
}

// Each row given the attachment at its place (reading, plan and ETA line;
// a tree's attachments carry no ETA line), every other row made bare.
void attachTo(std::vector<wire::Run>& rows, const std::vector<RunAttach>& at) {
  size_t k = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    wire::Run& r = rows[i];
    if (k < at.size() && at[k].at == i) {
      const RunAttach& a = at[k++];
      r.observed = a.observed;
      r.plan = a.plan;
      r.eta = a.eta;
    } else {
      r.observed.reset();
      r.plan.reset();
      r.eta.reset();
    }
  }
}

// Whether the rows read as they would with the tree's attachments alone.
bool readsAsTree(const std::vector<wire::Run>& rows, const std::vector<RunAttach>& tree) {
  size_t k = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RunAttach* a = k < tree.size() && tree[k].at == i ? &tree[k++] : nullptr;
    const wire::Run& r = rows[i];
    if (r.eta || (a ? (r.observed != a->observed || r.plan != a->plan) : (r.observed || r.plan))) return false;
  }
  return k == tree.size();
}

// The built topic with each run's observed reading and plan attached, to
// every row of the tree and to the sent rows, and the ETA lines of the
// sent rows (their reminders filed into due). built is a fresh build, whose
// rows carry nothing attached, or the topic published last (its rows read
// as before), whose rows carry what was attached then. The result is the
// topic published last when it comes out the same, else a copy of built's
// rows with this build's attachments alone; built itself when nothing is
// attached to a fresh build. The published topic is then the only one
// kept, so its rows are held once.
std::shared_ptr<const wire::Runs> withObservedLocked(engine::Engine& e, QuestionsState& qs,
                                                     const std::shared_ptr<const wire::Runs>& built,
                                                     const std::shared_ptr<const outputs::State>& outs,
                                                     const RootFacts& facts, engine::noteDueSet* due, Time now) {
  const std::vector<wire::Run>& all = built->All();
  std::vector<RunAttach> tree = observedAttachLocked(e, outs, wire::Runs::AllOf(built), now);
  std::unordered_map<std::string_view, const RunAttach*> byID;
  byID.reserve(tree.size());
  for (const RunAttach& a : tree) byID.emplace(all[a.at].id, &a);
  static const SharedBox<wire::Observed> kNoReading;
  static const SharedBox<wire::RunPlan> kNoPlan;
  runPlanStates& plans = qs.runPlans;
  Time next{};
  const TimeZone loc = ObserverZone(e);
  std::vector<RunAttach> sent;
  for (size_t i = 0; i < built->runs.size(); ++i) {
    const wire::Run& r = built->runs[i];
    auto it = byID.find(r.id);
    const RunAttach* a = it != byID.end() ? it->second : nullptr;
    // The ETA lines read the readings just attached.
    std::optional<wire::RunETA> eta = etaOfRunLocked(plans, outs.get(), r, a ? a->observed : kNoReading,
                                                     a ? a->plan : kNoPlan, facts, now, due, loc, next);
    if (!a && !eta) continue;
    RunAttach s;
    s.at = i;
    if (a) {
      s.observed = a->observed;
      s.plan = a->plan;
    }
    s.eta = std::move(eta);
    sent.push_back(std::move(s));
  }
  ETAStateOf(e).etaNext = next;
  const std::shared_ptr<const wire::Runs>& was = qs.runsAttached;
  if (built == was && attachedSame(*was, tree, sent)) return was;
  if (tree.empty() && sent.empty() && built != was) {
    qs.runsAttached = nullptr;
    return built;
  }
  auto out = std::make_shared<wire::Runs>(*built);
  attachTo(out->runs, sent);
  if (built->tree) {
    // A tree that already carries exactly these readings and plans (a
    // fresh build's bare one, most often) is shared, not copied: at
    // thousands of rows the copy was the largest part of a build.
    if (!readsAsTree(*built->tree, tree)) {
      auto rows = std::make_shared<std::vector<wire::Run>>(*built->tree);
      attachTo(*rows, tree);
      out->tree = std::move(rows);
    }
  } else if (!readsAsTree(out->runs, tree)) {
    // With every row sent and nothing but readings and plans attached, the
    // tree reads as the list: it is held once.
    auto rows = std::make_shared<std::vector<wire::Run>>(built->runs);
    attachTo(*rows, tree);
    out->tree = std::move(rows);
  }
  if (tree.empty() && sent.empty()) {
    // Nothing is attached now to the rows of the topic published last.
    qs.runsAttached = nullptr;
    return out;
  }
  if (was && *was == *out && was->All() == out->All()) return was;
  qs.runsAttached = out;
  return out;
}

}  // namespace

engine::RunThreadFn runPlanThreadsLocked(engine::Engine& e) {
  engine::RunThreadFn threads = [&e](const std::string& run_id) -> std::string {
    const runPlanStates& plans = StateOf(e).runPlans;
    auto it = plans.find(run_id);
    return it != plans.end() ? it->second.thread : std::string();
  };
  engine::RunThreadFn& offered = e.Needs().StateOf<engine::RunPlanThreads>().thread_of;
  if (!offered) offered = threads;
  return threads;
}

std::shared_ptr<const wire::Runs> runsLocked(engine::Engine& e, Time now,
                                             const std::shared_ptr<const wire::Sessions>& ses_owner) {
  const wire::Sessions* ses = ses_owner.get();
  // This build's due notes start empty; the decisions below and the later
  // steps of the same build add to them.
  std::optional<engine::noteDueSet>& due = e.Needs().StateOf<engine::ReminderNotesState>().due;
  due.emplace();
  RunsInputs in;
  in.now = now;
  in.sessions = ses;
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  in.reg = reg.get();
  std::shared_ptr<const outputs::State> outs;
  if (auto* o = engine::OutputsDb(e.Outputs())) outs = o->Snapshot();
  in.outs = outs.get();
  in.stall_after = e.ConfigLocked().StallAfter;
  in.window = e.ConfigLocked().RunWindow;
  QuestionsState& qs = StateOf(e);
  const engine::childCredits credits =
      e.Needs().ChildCreditsLocked(in.reg, in.outs, runPlanThreadsLocked(e));
  in.spawn_credits = &credits.spawn;
  codexChildInputs codex;
  codex.cfg = &e.ConfigLocked();
  codex.index = e.Index().Store();
  codex.owner = [&e](const std::string& path, const txindex::FileState& fs) {
    return e.Needs().FileOwnerLocked(path, fs);
  };
  codex.credits = &credits;
  codex.plans = &qs.runPlans;
  in.codex = &codex;
  codexChildBuild codex_built;
  in.codex_out = &codex_built;
  // The facts read the sessions topic's rows alone: while it is the one
  // they were read from, they are not read again.
  const bool facts_kept = ses_owner && qs.rootFactsFrom.lock() == ses_owner;
  RootFacts fresh;
  in.root_facts = facts_kept ? nullptr : &fresh;
  std::shared_ptr<const wire::Runs> built = runsOverRead(in, qs.runsBefore, qs.runsRead, reg, outs, ses_owner);
  qs.runsBefore = built;
  if (!facts_kept) {
    qs.rootFacts = std::move(fresh);
    qs.rootFactsFrom = ses_owner;
  }
  const RootFacts& facts = qs.rootFacts;
  // The work store's callbacks read the newest thread of each path.
  if (codex_built.made) {
    e.Needs().RememberCodexPaths(std::make_shared<const workbridge::codexPathThreads>(std::move(codex_built.paths)));
  }
  const wire::Runs& out = *built;
  std::shared_ptr<const planview::rootPagesMap> pages = qs.pages.rootPagesOf(outs);
  {
    const std::vector<wire::Run>& all = out.All();
    // Only the runs still listed keep their plan entries. Both indexes below
    // are made only when wanted: over thousands of rows, building them at
    // every build cost a fifth of the whole snapshot.
    if (!qs.runPlans.empty()) {
      std::unordered_set<std::string_view> listed;
      listed.reserve(all.size());
      for (const wire::Run& r : all) listed.insert(r.id);
      std::erase_if(qs.runPlans, [&](const auto& kv) { return !listed.contains(kv.first); });
    }
    // The row's native id when it has one, else its session's.
    std::unordered_map<std::string_view, std::string_view> native;
    bool native_made = false;
    for (const wire::Run& r : all) {
      if (!planDecisionMayNote(r, now)) continue;
      std::string_view native_id = r.native_id;
      if (native_id.empty()) {
        if (!native_made && ses != nullptr) {
          native.reserve(ses->sessions.size());
          for (const wire::Session& s : ses->sessions) native.emplace(s.id, s.key.native_session_id);
        }
        native_made = true;
        if (auto it = native.find(r.id); it != native.end()) native_id = it->second;
      }
      const outputs::Announced* page = nullptr;
      if (pages) {
        if (auto it = pages->find(r.id); it != pages->end()) page = it->second.get();
      }
      notePlanDecisionLocked(&*due, qs.runPlans, outs.get(), r, page, native_id, now);
    }
  }
  std::shared_ptr<const wire::Runs> published = withObservedLocked(e, qs, built, outs, facts, due ? &*due : nullptr, now);
  // The published topic is the one kept: the next build compares its rows
  // with it, their attachments set aside, so no row is held twice.
  qs.runsBefore = published;
  return published;
}

}  // namespace kesh::topics::work
