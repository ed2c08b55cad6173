#include "topics/team/page/workspace_views.h"

#include <set>
#include <utility>

#include "topics/team/page/finish.h"
#include "topics/team/page/person.h"
#include "topics/team/page/rows.h"
#include "team/words.h"
#include "work/core/repository.h"

namespace kesh::team {
namespace {

constexpr size_t kViewNotTaken = 30;

bool inScope(const repoScope& scope, std::string_view repo) {
  const std::string k = work::RepositoryKey(repo);
  return !k.empty() && scope.keys.contains(k);
}

template <class T>
std::vector<T> keep(const std::vector<T>& rows, const repoScope& scope) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const T& r : rows) {
    if (inScope(scope, r.repo)) out.push_back(r);
  }
  return out;
}

const std::string& orElse(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

wire::TeamPerson narrowPerson(const wire::TeamPerson& p, const repoScope& scope) {
  // 1.
  if (scope.all) return p;
  // 2. Only what a view reads is copied: the rows in scope, and the cells
  // its page rows, idle folds, work cells and filtered views are made of.
  // The person's machines, actions, plans and deliverables stay on the
  // whole page. A field added to the row breaks this binding, so whether a
  // view reads it is decided here and not left to chance.
  [[maybe_unused]] const auto& [login, name, role, me, presence, age_s, access, access_note, not_shown, work,
                                agents_line, capacity, attention, root_tasks, agents, questions, completed,
                                deliverables, overview, idle_fold, strip_rank, actions, macs, mac_line, plans,
                                plans_line, plans_shown, plans_more] = p;
  wire::TeamPerson out;
  out.login = p.login;
  out.name = p.name;
  out.role = p.role;
  out.me = p.me;
  out.presence = p.presence;
  out.age_s = p.age_s;
  out.work = p.work;
  out.root_tasks = keep(p.root_tasks, scope);
  out.agents = keep(p.agents, scope);
  out.questions = keep(p.questions, scope);
  out.completed = keep(p.completed, scope);
  out.overview = p.overview;
  out.idle_fold = p.idle_fold;
  out.strip_rank = p.strip_rank;
  // 3.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> pairs;
  for (const wire::TeamRootTask& t : out.root_tasks) {
    if (!t.mac.empty()) pairs[t.id].emplace(t.machine, t.mac);
  }
  for (wire::TeamRootTask& t : out.root_tasks) {
    if (pairs[t.id].size() < 2) {
      t.mac.clear();
      t.machine.clear();
    }
  }
  // 4.
  if (out.work != "has not checked in yet") out.work = workOfRows(out.root_tasks);
  // 6.
  viewMacs(out);
  return out;
}

void viewMacs(wire::TeamPerson& p) {
  macTable tasks, agents;
  for (const wire::TeamRootTask& t : p.root_tasks) {
    if (const std::string& m = orElse(t.from, t.machine); !m.empty()) tasks.put(t.id, m);
  }
  for (const wire::TeamQuestion& q : p.questions) {
    const std::string& m = orElse(q.machine, q.mac);
    if (m.empty()) continue;
    if (!q.task.empty()) tasks.put(q.task, m);
    agents.put(agentKey(q.agent, q.repo), m);
  }
  for (const wire::TeamCompleted& c : p.completed) {
    if (const std::string& m = orElse(c.machine, c.mac); !m.empty()) tasks.put(c.id, m);
  }
  for (const wire::TeamAgent& a : p.agents) {
    if (const std::string& m = orElse(a.machine, a.mac); !m.empty()) agents.put(agentKey(a.name, a.repo), m);
  }
  for (wire::TeamQuestion& q : p.questions) {
    const bool many = (!q.task.empty() && tasks.many(q.task)) || agents.many(agentKey(q.agent, q.repo));
    if (!many) q.mac.clear();
  }
  for (wire::TeamCompleted& c : p.completed) {
    if (!tasks.many(c.id)) c.mac.clear();
  }
}

std::map<std::string, wire::TeamWorkspaceView> WorkspaceViews(
    const TopicInputs& in, const Membership& m, const wire::Team& whole, const Summary& mine,
    const std::vector<Overlap>& overlaps, std::string_view me_login,
    const std::map<std::string, wire::TeamWaitingPlan>& plan_links, bool frozen, Time frozen_at) {
  std::map<std::string, wire::TeamWorkspaceView> out;
  // 1.
  if (in.workspaces.empty() || whole.people.empty()) return out;
  // 2.
  for (const WorkspaceScope& w : in.workspaces) {
    if (w.key.empty()) continue;
    const auto [scope, any] = scopeFor(m, w.repositories);
    if (!any) continue;
    wire::Team page;
    page.id = m.id;
    page.name = m.name;
    page.role = m.role;
    page.people.reserve(whole.people.size());
    for (const wire::TeamPerson& p : whole.people) page.people.push_back(narrowPerson(p, scope));
    teamPage(in, page, mine, overlaps, me_login, plan_links, frozen, frozen_at);
    for (const wire::TeamNotTaken& n : whole.not_taken) {
      if (scope.Has(n.repo)) page.not_taken.push_back(n);
    }
    if (scope.remotes.size() >= 2) tagRows(page, scope.remotes);
    if (page.not_taken.size() > kViewNotTaken) page.not_taken.resize(kViewNotTaken);

    wire::TeamWorkspaceView v;
    v.repositories = scope.remotes;
    v.scope_label = ScopeLabel(scope.remotes, m.name);
    v.scope_note = SentScopeNote(m.name);
    v.lead = std::move(page.lead_sentence);
    v.needs_you = page.needs_you;
    v.waiting_on_you = std::move(page.waiting_on_you);
    v.landed = std::move(page.landed);
    v.in_motion = std::move(page.in_motion);
    v.asked_elsewhere = std::move(page.asked_elsewhere);
    v.asked_elsewhere_label = std::move(page.asked_elsewhere_label);
    v.idle = std::move(page.idle);
    v.idle_fold = std::move(page.idle_fold);
    v.queued_conflicts = std::move(page.queued_conflicts);
    v.queued_conflicts_line = std::move(page.queued_conflicts_line);
    v.filtered = std::move(page.filtered);
    v.not_taken = std::move(page.not_taken);
    // The view's people are let go after: their rows move into the view
    // instead of a second copy of every root task being made beside them.
    for (wire::TeamPerson& p : page.people) {
      if (p.login.empty()) continue;
      v.their_work[p.login] = std::move(p.root_tasks);
      v.idle_folds[p.login] = std::move(p.idle_fold);
      v.work[p.login] = std::move(p.work);
    }
    std::vector<wire::TeamPerson>().swap(page.people);
    out[w.key] = std::move(v);
  }
  return out;
}

}  // namespace kesh::team
