/*
 * Rebuilds the rows of a built team page once per workspace, reading the same people through the
 * scope worked out for that workspace. scopedTasks first cuts each person's root tasks into a list
 * that runs parallel to the people; pageLanes and queuedConflicts then work from those lists, and
 * a scratch page collects the rows. Labels, the lead and the cap on not-taken rows are settled
 * there before its fields are moved into the view. The page passed in is only read.
 */
#include "topics/team/page/workspace_views.h"

#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "topics/team/page/finish.h"
#include "topics/team/page/person.h"
#include "topics/team/page/rows.h"
#include "team/words.h"

namespace kesh::team {
namespace {

constexpr size_t kViewNotTaken = 30;

}  // namespace

std::vector<wire::TeamRootTask> scopedTasks(const wire::TeamPerson& p, const repoScope& scope) {
  if (scope.all) return p.root_tasks;
  std::vector<wire::TeamRootTask> out;
  size_t n = 0;
  for (const wire::TeamRootTask& t : p.root_tasks) n += rowInScope(scope, t.repo) ? 1 : 0;
  out.reserve(n);
  bool labelled = false;
  for (const wire::TeamRootTask& t : p.root_tasks) {
    if (!rowInScope(scope, t.repo)) continue;
    out.push_back(t);
    labelled = labelled || !t.mac.empty();
  }
  // A label stays only where the scope still shows the task from two
  // machines; a row's machine goes with its label.
  if (!labelled) {
    for (wire::TeamRootTask& t : out) t.machine.clear();
    return out;
  }
  // Distinct machine and label pairs per task, so two rows from one machine count once. This needs
  // its own pass, because a row's label can depend on a row that comes later.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> pairs;
  for (const wire::TeamRootTask& t : out) {
    if (!t.mac.empty()) pairs[t.id].emplace(t.machine, t.mac);
  }
  for (wire::TeamRootTask& t : out) {
    // An id with no labelled row gets an empty set here and is cleared too. An unlabelled row
    // whose task has two pairs keeps its machine.
    if (pairs[t.id].size() < 2) {
      t.mac.clear();
      t.machine.clear();
    }
  }
  return out;
}

std::map<std::string, wire::TeamWorkspaceView> WorkspaceViews(
    const TopicInputs& in, const Membership& m, const wire::Team& whole, const Summary& mine,
    const std::vector<Overlap>& overlaps, std::string_view me_login,
    const std::map<std::string, wire::TeamWaitingPlan>& plan_links, bool frozen, Time frozen_at) {
  std::map<std::string, wire::TeamWorkspaceView> out;
  // 1.
  if (in.workspaces.empty() || whole.people.empty()) return out;
  // 2. A view reads the whole page's people through its scope: only the
  // root-task rows it keeps are copied, and nothing else of a person.
  const std::span<const wire::TeamPerson> people(whole.people);
  for (const WorkspaceScope& w : in.workspaces) {
    if (w.key.empty()) continue;
    const auto [scope, any] = scopeFor(m, w.repositories);
    // A workspace without a usable scope gets no entry at all, rather than an empty view.
    if (!any) continue;
    std::vector<std::vector<wire::TeamRootTask>> tasks;
    tasks.reserve(people.size());
    for (const wire::TeamPerson& p : people) tasks.push_back(scopedTasks(p, scope));
    // The view's lanes, on a page of no people.
    wire::Team page;
    const viewRows rows{.scope = &scope, .root_tasks = tasks};
    pageLanes(in, people, page, overlaps, me_login, plan_links, &rows);
    page.idle_fold = IdleFoldLabel(static_cast<int64_t>(page.idle.size()));
    // The keys are views into the logins of page.idle's rows, so those rows must outlive the
    // lookups below; moving the vector into v.idle leaves its elements in place.
    std::unordered_map<std::string_view, int64_t> idle_of;
    idle_of.reserve(page.idle.size());
    for (const wire::TeamIdle& row : page.idle) ++idle_of[row.login];
    page.queued_conflicts = queuedConflicts(people, tasks, overlaps, in.now, mine);
    page.queued_conflicts_line = QueuedConflictsLine(static_cast<int64_t>(page.queued_conflicts.size()));
    for (const wire::TeamNotTaken& n : whole.not_taken) {
      if (scope.Has(n.repo)) page.not_taken.push_back(n);
    }
    if (scope.remotes.size() >= 2) tagRows(page, scope.remotes);
    // The cut follows the scope filter, so rows of other repositories use up no places: a
    // workspace whose only rows stand 34th and 35th in the whole list still shows both.
    if (page.not_taken.size() > kViewNotTaken) page.not_taken.resize(kViewNotTaken);

    wire::TeamWorkspaceView v;
    v.repositories = scope.remotes;
    v.scope_label = ScopeLabel(scope.remotes, m.name);
    v.scope_note = SentScopeNote(m.name);
    // Must run before the moves below, which empty the lanes of the scratch page.
    v.lead = pageLead(page, frozen, frozen_at);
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
    v.filtered = filteredOf(people, v.waiting_on_you, m.name, me_login);
    v.not_taken = std::move(page.not_taken);
    for (size_t i = 0; i < people.size(); ++i) {
      const wire::TeamPerson& p = people[i];
      if (p.login.empty()) continue;
      // The work cell counts the rows in scope, unless nothing has come.
      std::string work = scope.all || p.work == "has not checked in yet" ? p.work : workOfRows(tasks[i]);
      v.their_work[p.login] = std::move(tasks[i]);
      const auto fold = idle_of.find(p.login);
      v.idle_folds[p.login] = IdleFoldLabel(fold == idle_of.end() ? 0 : fold->second);
      v.work[p.login] = std::move(work);
    }
    out[w.key] = std::move(v);
  }
  return out;
}

}  // namespace kesh::team
