/*
 * Works out the ETA line of a run and files the reminder notes its step record calls for.
 * etaOfRunLocked drives this: it drops runs that have ended, takes the newest step record from
 * etaRecordLocked, matches an ETA to the plan part in hand, then derives the line and the reminder
 * separately. A due reminder goes to noteETADecisionLocked, which decides whom the note is filed
 * under; one still ahead can only bring the caller's next time forward. The functions named Locked
 * take no lock themselves.
 */
#include "topics/work/eta_notes.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/feature_state.h"
#include "engine/family_needs.h"
#include "planview/run_plan.h"
#include "runplan/block.h"
#include "topics/work/internal/units.h"

namespace kesh::topics::work {

namespace {

constexpr std::string_view kCodexChildPrefix = "codex-child:";

// A parent missing from facts counts as not ended, so its child is still considered.
bool childEnded(const wire::Run& r, const RootFacts& facts) {
  auto it = facts.find(r.lineage->parent);
  return it != facts.end() && it->second.ended;
}

// The key of the first plan part marked now; "" when the plan has parts
// but none is marked, the record's part when there is no plan or no part.
std::string partInHand(const SharedBox<wire::RunPlan>& plan, const kesh::outputs::StepRecord& rec) {
  if (!plan || plan->parts.empty()) return rec.Part;
  for (const wire::PlanPart& p : plan->parts) {
    if (p.now) return p.key;
  }
  return "";
}

}  // namespace

ETAState& ETAStateOf(engine::Engine& e) { return e.Needs().StateOf<ETAState>(); }

std::optional<etaRecord> etaRecordLocked(const kesh::outputs::State* outs, const wire::Run& run,
                                         runPlanStates& plans) {
  if (outs == nullptr || !outs->Steps) return std::nullopt;
  static const planview::runPlanState kNone;
  auto ps = plans.find(run.id);
  const planview::runRecordKeys keys =
      planview::recordKeys(outs, run.id, run.lineage->parent, ps != plans.end() ? ps->second : kNone);
  runplan::Steps steps;
  steps.reserve(keys.keys.size());
  for (const std::string& k : keys.keys) {
    auto it = outs->Steps->find(k);
    // A key without a record still gets a null entry, which keeps steps and keys aligned: the
    // index Newest returns is used for both. The record handed back is a bare pointer into outs
    // and lasts only as long as outs keeps it.
    steps.push_back(it != outs->Steps->end() && it->second ? it->second.get() : nullptr);
  }
  const int at = runplan::Newest(steps, [](const kesh::outputs::StepRecord& s) { return runplan::HasStep(&s); });
  if (at < 0) return std::nullopt;
  return etaRecord{steps[size_t(at)], keys.keys[size_t(at)]};
}

// Gives a time only when the record has an ETA for a named part but none matched the part in hand.
// With an ETA for "a" marked at 10:00 and "b" marked now at 10:05, the result is 10:05.
Time inHandSince(const SharedBox<wire::RunPlan>& plan, const kesh::outputs::StepRecord* rec,
                 const kesh::outputs::ETARecord* eta) {
  if (!plan || rec == nullptr || !rec->ETA || rec->ETA->For.empty() || eta != nullptr) return Time{};
  Time latest{};
  for (const wire::PlanPart& p : plan->parts) {
    if ((p.now || p.key == rec->ETA->For) && p.at > latest) latest = p.at;
  }
  return latest;
}

void noteETADecisionLocked(engine::noteDueSet* due, const wire::Run& run, const kesh::outputs::StepRecord& rec,
                           std::string_view key, const RootFacts& facts, const kesh::outputs::ETARecord* eta,
                           const runplan::Reminder& reminder) {
  if (due == nullptr) return;
  const bool child = !run.lineage->parent.empty();
  const bool codexChild = run.id.starts_with(kCodexChildPrefix);
  bool launcher = false;
  // The ETA's own By decides first, then the record's. With both blank, a record under the run's
  // own id counts as the launcher's, except for a codex child.
  if (child) {
    if (eta != nullptr) {
      launcher = eta->By == "launcher";
    } else if (rec.By == "launcher") {
      launcher = true;
    } else if (rec.By.empty()) {
      launcher = key == run.id && !codexChild;
    }
  }
  std::string under;
  if (launcher) {
    if (auto it = facts.find(run.lineage->parent); it != facts.end()) under = it->second.native;
  } else if (child) {
    // A codex child's own ETA gets no note; only its launcher can be reminded.
    if (codexChild) return;
    under = std::string(key);
  } else if (auto it = facts.find(run.id); it != facts.end()) {
    under = it->second.native;
  }
  const std::string stem = engine::noteStem(under);
  if (stem.empty()) return;
  hooks::ETANote n = reminder.note;
  n.Run = run.id;
  n.Launcher = launcher;
  engine::note& filed = (*due)[engine::noteKey{&engine::etaNotes(), stem}];
  filed.etas.push_back(std::move(n));
  // Runs can share a stem, so the signature is taken over the whole list, after the new note is
  // added.
  filed.sig = engine::etaNoteSig(filed.etas);
}

std::optional<wire::RunETA> etaOfRunLocked(runPlanStates& plans, const kesh::outputs::State* outs, const wire::Run& r,
                                           const SharedBox<wire::Observed>& observed,
                                           const SharedBox<wire::RunPlan>& plan, const RootFacts& facts, Time now,
                                           engine::noteDueSet* due, const TimeZone& zone, Time& next) {
  const bool child = !r.lineage->parent.empty();
  if (!IsZero(r.ended_at) || r.state == "done" || (child && childEnded(r, facts))) return std::nullopt;
  if (child && observed && (observed->final || observed->handed_back == "yes")) return std::nullopt;
  std::optional<etaRecord> got = etaRecordLocked(outs, r, plans);
  if (!got) return std::nullopt;
  const kesh::outputs::StepRecord& rec = *got->rec;
  const kesh::outputs::ETARecord* eta = runplan::ETAFor(&rec, partInHand(plan, rec));
  bool waiting = false;
  if (!child) {
    if (auto it = facts.find(r.id); it != facts.end()) waiting = it->second.waiting;
  }
  std::optional<wire::RunETA> line;
  if ((!child && (r.live || waiting)) || (child && r.live)) line = runplan::ETALine(&rec, eta, waiting, now, zone);
  // Computed even when no line is shown, so a run that is not live can still be reminded.
  const runplan::Reminder rem = runplan::ETAReminder(rec, eta, inHandSince(plan, &rec, eta), now, zone);
  if (rem.due) {
    // A zero next means no time is set yet. At 10:00, with next at 10:30, a reminder for 10:10
    // replaces it and one for 09:50 is ignored.
    noteETADecisionLocked(due, r, rec, got->key, facts, eta, rem);
  } else if (rem.next > now && (IsZero(next) || rem.next < next)) {
    next = rem.next;
  }
  return line;
}

}  // namespace kesh::topics::work
