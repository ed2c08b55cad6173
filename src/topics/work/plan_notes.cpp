/*
 * Decides which reminder notes a build leaves due and records them in the caller's due set, keyed
 * by note kind and a stem taken from the native session id. Plan notes are decided afresh for each
 * run. Explore notes are also copied into exploreDue, from which keepExploreNotesLocked renews
 * them in a build that has no untied list.
 */
#include "topics/work/plan_notes.h"

#include <set>

namespace kesh::topics::work {

bool planDecisionMayNote(const wire::Run& run, Time now) {
  if (!run.lineage->parent.empty() || run.agent.empty() || !IsZero(run.ended_at) || run.state == "done") return false;
  // Strict: a run aged exactly 600 s is not due, one aged 601 s is.
  return now - run.started_at > planview::kNoPlanAfter;
}

void notePlanDecisionLocked(engine::noteDueSet* due, runPlanStates& plans, const outputs::State* outs,
                            const wire::Run& run, const outputs::Announced* page, std::string_view native_id,
                            Time now) {
  if (due == nullptr || !planDecisionMayNote(run, now)) return;
  // Creates the entry on first sight; runs turned away above never get one.
  planview::runPlanState& st = plans[run.id.str()];
  if (planview::rootDeclared(outs, run.id, page, st)) return;
  std::string stem = engine::noteStem(native_id);
  if (stem.empty()) return;
  (*due)[engine::noteKey{&engine::planNotes(), std::move(stem)}] = engine::note{"", run.id.str()};
}

void noteExploreDecisionsLocked(engine::noteDueSet* due, exploreDueSet& exploreDue,
                                const std::vector<wire::UntiedSession>& untied, const wire::Sessions* sessions) {
  if (due == nullptr) return;
  // Cleared before the empty check, so a build without untied sessions also forgets the earlier
  // notes.
  exploreDue.clear();
  if (untied.empty()) return;
  // The views point into sessions and are used within this call alone.
  std::map<std::string_view, std::string_view> native;
  if (sessions != nullptr) {
    for (const wire::Session& s : sessions->sessions) native.emplace(s.id, s.key.native_session_id);
  }
  for (const wire::UntiedSession& u : untied) {
    auto it = native.find(u.session);
    std::string stem = it == native.end() ? std::string() : engine::noteStem(it->second);
    if (stem.empty()) continue;
    const engine::noteKey key{&engine::exploreNotes(), std::move(stem)};
    const engine::note n{"", u.session};
    (*due)[key] = n;
    exploreDue[key] = n;
  }
}

void keepExploreNotesLocked(engine::noteDueSet* due, exploreDueSet& exploreDue, const std::vector<wire::Run>& runs) {
  if (due == nullptr || exploreDue.empty()) return;
  std::set<std::string_view> live;
  for (const wire::Run& r : runs) {
    if (r.lineage->parent.empty() && IsZero(r.ended_at) && r.state != "done") live.insert(r.id);
  }
  for (auto it = exploreDue.begin(); it != exploreDue.end();) {
    // For an explore note, run holds the session id, which is matched against the run ids here.
    if (!live.contains(it->second.run)) {
      it = exploreDue.erase(it);
      continue;
    }
    // emplace leaves an entry that is already in due as it is.
    due->emplace(it->first, it->second);
    ++it;
  }
}

}  // namespace kesh::topics::work
