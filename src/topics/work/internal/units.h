#pragma once
// The work-board family's unit builders, declared by questions.cpp, and the
// question topics they share.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sync/shared_slot.h"
#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/unit_run.h"
#include "planview/run_plan.h"
#include "topics/work/instances.h"
#include "topics/work/observed_runs.h"
#include "topics/work/plan_notes.h"
#include "topics/work/work.h"
#include "topics/work/runs.h"
#include "wire/snapshot.h"
#include "wire/plans/topics_explorations.h"
#include "wire/plans/topics_plans.h"

namespace kesh::topics::work {

// The maintain pass's.
void BuildQuestions(engine::UnitRun& run);
// The full build's.
void BuildQuestionsFull(engine::FullRun& run);
// The live reads': the work board as last built.
void LiveQuestions(engine::Engine& e, Time now, const engine::FastInputs& f, wire::Snapshot& out);

// The family's state in the engine (engine/feature_state.h); mu is a leaf.
struct QuestionsState {
  std::mutex mu;
  std::shared_ptr<const wire::Work> work;                         // guarded by mu
  std::shared_ptr<const leaseRuns> working;                       // guarded by mu
  std::shared_ptr<const std::vector<CoordinatorTie>> coordinator;  // guarded by mu
  // The explorations topic and the declaring repositories it was built
  // with, as last published.
  SharedSlot<const wire::Explorations> explorations;
  SharedSlot<const std::vector<std::string>> mirelDeclaring;
  // The plans topic as last built, read by requests without any lock.
  SharedSlot<const wire::Plans> plans;
  // What is known of each run's plan, and the announced root pages, kept
  // between builds for the plan reminders. Guarded by the engine's main lock.
  runPlanStates runPlans;
  planview::pageCache pages;
  // The explore notes decided last. Guarded by the engine's main lock.
  exploreDueSet exploreDue;
  // The runs topic published last, whose rows the next build shares when
  // none changed (their attachments set aside). Guarded by the engine's
  // main lock.
  std::shared_ptr<const wire::Runs> runsBefore;
  // runsBefore when its rows carry observed readings, plans or ETA lines;
  // null when nothing was attached. Guarded by the engine's main lock.
  std::shared_ptr<const wire::Runs> runsAttached;
  // What the build of runsBefore read. Guarded by the engine's main lock.
  RunsRead runsRead;
  // The root runs' facts of the last runs build and the sessions topic they
  // were read from. Guarded by the engine's main lock.
  RootFacts rootFacts;
  std::weak_ptr<const wire::Sessions> rootFactsFrom;
  // The index of the runs built last, kept while the runs are the same.
  // Guarded by the engine's main lock.
  std::shared_ptr<const RunIndex> runIndexBefore;
  // What the lease runs' session maps were made of last. Guarded by the
  // engine's main lock.
  LeaseRunsKept leaseKept;
};
QuestionsState& StateOf(engine::Engine& e);

struct TopicClocks {
  Time flowcharts{};
  Time flowcharts_held{};
  Time runs{};
  Time mirel{};
  Time plans{};
  Time explorations{};
};
struct QuestionTopics {
  wire::TopicValue flowcharts;
  std::shared_ptr<const wire::Work> work;
  std::shared_ptr<const wire::Runs> runs;
  std::shared_ptr<const wire::Explorations> explorations;  // null when f is
  std::shared_ptr<const wire::Plans> plans;  // null when f is
  std::shared_ptr<const wire::Mirel> mirel;  // null when f is
  // The agent pages' instance inputs of this build; null when f is.
  std::shared_ptr<const InstanceInputs> instances;
  TopicClocks clocks;
};
// Flowcharts, work, runs, plans, mirel and explorations, built together in
// one order; the engine's main mutex held. f may be null: then only runs,
// work and flowcharts are built. The work topic comes from read (none
// without one) unless f holds it from an earlier build (work_held); a held
// one is rebuilt from its own read, and work_held cleared, when the runs'
// change could move its kept progress.
QuestionTopics QuestionTopicsLocked(
    engine::Engine& e, Time now, const std::shared_ptr<const wire::Sessions>& ses,
    const std::shared_ptr<const wire::Outputs>& outs,
    const std::shared_ptr<const std::map<std::string, wire::AgentSpend>>& ag_spend,
    engine::FastInputs* f, const engine::UnreadCounts* unread,
    const std::shared_ptr<const engine::WorkRead>& read);
// Whether a held work topic must be rebuilt from its own read: the runs'
// change from old_runs to new_runs could move its kept progress.
bool heldWorkMoved(const WorkInputs* held, const wire::Runs* old_runs, const wire::Runs* new_runs,
                   const wire::Work* held_work);
}  // namespace kesh::topics::work
