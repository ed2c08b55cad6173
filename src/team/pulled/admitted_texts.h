/*
 * Flattens a summary into one list of text views, so that a caller can run a single check over
 * every entry without knowing the summary's shape. The views borrow from the summary, which must
 * outlive the list and stay unchanged while it is used.
 */
#pragma once
// Every free text of a summary that board admission inspects, for tests and
// the fuzz target to check what admission let through. Header-only; pure.

#include <string_view>
#include <vector>

#include "team/summary.h"

namespace kesh::team {

// Empty fields are listed too, so a check has to accept empty text. The overview is not listed and
// needs a check of its own.
inline std::vector<std::string_view> admittedTexts(const Summary& s) {
  std::vector<std::string_view> v;
  auto add = [&](std::initializer_list<std::string_view> xs) { v.insert(v.end(), xs); };
  add({s.capacity});
  for (const SummaryTask& t : s.root_tasks) {
    add({t.id, t.title, t.summary, t.agent, t.state, t.repo, t.issue_key});
    for (const Ref& r : t.refs) add({r.kind, r.repo, r.id, r.source});
    for (const std::string& p : t.paths) add({p});
    for (const SummaryPath& p : t.touched) add({p.path, p.source});
  }
  for (const SummaryUntaken& u : s.untaken_mirrored)
    add({u.key, u.id, u.title, u.agent, u.state, u.repo, u.author});
  for (const SummaryAgent& a : s.agents) {
    add({a.name, a.repo, a.goal, a.state, a.capacity, a.task});
    // An agent without a last task adds nothing for it, rather than four empty texts.
    if (a.last_task) add({a.last_task->id, a.last_task->title, a.last_task->summary,
                          a.last_task->ended});
  }
  for (const SummaryQuestion& q : s.questions) add({q.task, q.agent, q.addressee, q.repo, q.text});
  for (const SummaryCompleted& c : s.completed) {
    add({c.id, c.title, c.summary, c.agent, c.repo});
    for (const std::string& u : c.urls) add({u});
  }
  for (const SummaryDeliverable& d : s.deliverables)
    add({d.kind, d.title, d.ref, d.agent, d.addressee, d.repo});
  for (const SummaryPlan& p : s.plans) {
    add({p.id, p.title, p.repo, p.state, p.hash});
    for (const SummaryPlanWait& w : p.waits) add({w.step, w.kind, w.task});
  }
  return v;
}

}  // namespace kesh::team
