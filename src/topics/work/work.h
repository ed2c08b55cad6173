#pragma once
// The work-board family: the runs, flowcharts, work, plans, mirel and
// explorations topics, built together as one unit in one order because
// they read one another and the same read of the work store. It declares
// the journal groups that mark them and the memo inputs it owns; to the
// engine it declares itself under the name "work".

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/assembly/build_inputs.h"

#include "engine/feature.h"
#include "engine/assembly/fast_inputs.h"
#include "passes/pass.h"
#include "topics/work/lease_runs.h"
#include "topics/work/plan_read.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_work.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

engine::Feature Declare();
// The hold judge's pass: every HoldJudgeInterval (HoldJudgeIdleInterval
// while nothing moves), single-flight, the engine's JudgeHolds.
passes::Pass HoldJudgePass(engine::Engine& e);

// The family's own fast inputs (a slot of engine/slots.h).
struct WorkInputs {
  std::shared_ptr<const leaseRuns> work_join;
  // The work read the held work topic was built from; null before one.
  std::shared_ptr<const engine::WorkRead> work_in;
  std::shared_ptr<const planRead> plans_in;
  std::shared_ptr<const std::map<std::string, std::string>> declared;
  std::shared_ptr<const std::map<std::string, engine::Declaration>> declared_raw;
};

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; the lists are null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
  std::shared_ptr<const engine::RepositoryDirs> repo_dirs;
  std::shared_ptr<const std::map<std::string, std::string>> credit_scopes;
  std::shared_ptr<const engine::RulesView> rules;  // null when the rules cannot be read
  std::shared_ptr<const std::map<std::string, int>> coordinator_limits;
  std::shared_ptr<const std::vector<std::string>> mirel_declaring;
  std::shared_ptr<const engine::MirelMarks> mirel_marks;
};

// One plan whose coordinator line names a session.
struct CoordinatorTie {
  std::string plan, repository, branch, branch_pr, session;
  friend bool operator==(const CoordinatorTie&, const CoordinatorTie&) = default;
};

// What the question topics published for verbs, read without the engine's
// main mutex: the work board as last built (a copy later passes do not
// change), the coordinator ties (null until first decided) and the index
// of the runs working on tasks (null before the first build).
std::shared_ptr<const wire::Work> WorkPublished(engine::Engine& e);
std::shared_ptr<const std::vector<CoordinatorTie>> CoordinatorTies(engine::Engine& e);
std::shared_ptr<const leaseRuns> WorkingPublished(engine::Engine& e);
// The plans topic as last built; null before the first.
std::shared_ptr<const wire::Plans> PlansPublished(engine::Engine& e);

}  // namespace kesh::topics::work
