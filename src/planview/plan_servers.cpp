/*
 * Joins two answers to who serves a plan. The coordinator lines come first and give each plan its
 * coordinator, state and live sessions. Mirel's open sessions are then added by their step record
 * or stated line, and her live helper runs through the coordinator session that is their parent.
 * Both go into the same map, whose lists are sorted and cleared of repeats at the end.
 */
#include "planview/plan_servers.h"

#include <algorithm>
#include <set>

#include "registry/bind.h"
#include "registry/rows.h"

namespace kesh::planview {

namespace {

constexpr std::string_view kMirelAgent = "mirel";

// Built once and kept, so the reference stays valid when a null registry is passed.
const registry::State& serversEmptyRegistry() {
  static const registry::State empty;
  return empty;
}

}  // namespace

std::map<std::string, PlanServer, std::less<>> PlanServers(
    const std::vector<work::PlanView>& views, const std::map<std::string, std::vector<std::string>>& claims,
    const std::vector<wire::Session>& sessions, const std::vector<wire::Run>& runs, const StepRecords* steps,
    const registry::State* reg) {
  std::map<std::string, PlanServer, std::less<>> out;
  coordinatorInputs in;
  in.read.views = &views;
  in.read.claims = &claims;
  in.read.claimsRead = true;
  in.sessions = &sessions;
  in.sessionsRead = true;
  in.runs = &runs;
  in.steps = steps;
  in.reg = reg;
  const CoordinatorLines lines = coordinatorLines(in);
  for (const auto& [plan, run] : lines) {
    PlanServer& s = out[plan];
    s.Coordinator = run.session;
    s.CoordinatorState = run.state;
    s.Live = run.live;
  }
  const registry::State& st = reg != nullptr ? *reg : serversEmptyRegistry();
  const auto said = statedLines(&runs);
  std::set<std::string, std::less<>> known;
  for (const work::PlanView& v : views) known.insert(v.Plan.ID);
  for (const wire::Session& s : sessions) {
    if (s.visibility.hidden_because == registry::kHiddenOurs || s.ended_at != Time{}) continue;
    if (!registry::BoundToBuiltIn(st, s.agent.value_or("").str(), kMirelAgent)) continue;
    std::vector<std::string> plans;
    const outputs::StepRecord* rec = nullptr;
    if (steps != nullptr) {
      if (auto it = steps->find(s.id); it != steps->end() && it->second) rec = it->second.get();
    }
    // A filled record outranks the stated line, and "none" means no plan at all: it does not fall
    // back to that line.
    if (rec != nullptr && !rec->Serving.empty()) {
      if (rec->Serving != "none") plans.push_back(rec->Serving);
    } else if (auto it = said.find(s.id); it != said.end()) {
      plans = plansNamedIn(it->second);
    }
    for (const std::string& p : plans) {
      // The check comes first because indexing the map would create an entry for an unknown plan.
      if (known.contains(p)) out[p].Mirel.push_back(s.id.str());
    }
  }
  std::map<std::string, std::vector<std::string>, std::less<>> helpers;  // parent -> run ids
  for (const wire::Run& r : runs) {
    if (r.lineage->parent.empty() || !r.live || !registry::BoundToBuiltIn(st, r.agent_id.str(), kMirelAgent)) continue;
    helpers[r.lineage->parent].push_back(r.id.str());
  }
  for (const auto& [plan, run] : lines) {
    // With two or more plans under one coordinator, nothing tells which of them a helper works
    // for, so it is left out.
    if (run.state == "stopped" || run.session.empty() || run.plans != 1) continue;
    auto it = helpers.find(run.session);
    if (it == helpers.end()) continue;
    for (const std::string& id : it->second) out[plan].Mirel.push_back(run.session + " helper " + id);
  }
  for (auto& [plan, s] : out) {
    // Sorting has to come first, since unique only removes equal neighbours.
    std::sort(s.Mirel.begin(), s.Mirel.end());
    s.Mirel.erase(std::unique(s.Mirel.begin(), s.Mirel.end()), s.Mirel.end());
  }
  return out;
}

}  // namespace kesh::planview
