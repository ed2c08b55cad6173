/*
 * Builds the workspaces topic and declares to the engine when and from what it is built. The
 * take-inputs hook gathers repository inputs and asks for the topic when they moved; the two build
 * entries share one Build, which also books the next timed rebuild. A separate timed pass scans
 * the repositories.
 */
#include "topics/workspaces/workspaces.h"

#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/inputs_take.h"
#include "engine/assembly/unit_run.h"
#include "places/repos_scan.h"
#include "places/workspaces_topic.h"
#include "wire/plans/topics_plans.h"

namespace kesh::topics::workspaces {
namespace {

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  next->repo_dirs = take.Share(&engine::BuildInputs::repo_dirs);
  next->mirror = take.In().mirror;
  // Compared before Keep replaces the held set. The mirror is carried along but takes no part in
  // this comparison.
  if (engine::ValueMoved(was.work_repos, *next->work_repos) ||
      engine::StampMoved(was.repo_dirs, *next->repo_dirs)) {
    take.Whole("workspaces");
  }
  take.Keep(std::move(next));
}

// The project manager's topic and the scopes topic are the ones this
// build's earlier units held.
std::shared_ptr<const wire::Workspaces> Build(engine::Engine& e, Time now, const engine::FastInputs& f,
                                              engine::ClockPlan& plan) {
  // Stands in when no scopes topic is held. It is static so that the reference below stays valid;
  // otherwise the local pointer keeps the topic alive.
  static const wire::Scopes kNoScopes;
  std::shared_ptr<const wire::Scopes> scopes = f.Held<wire::Scopes>();
  const wire::Scopes& sc = scopes ? *scopes : kNoScopes;
  places::WorkspacesBuilt b = places::WorkspacesLockedAt(e, now, sc, sc.UnplacedWaiting,
                                                         places::WorkingFoldersLocked(e), f.Held<wire::Mirel>());
  // Books the rebuild for the moment the topic's words next change by themselves.
  plan["workspaces"] = engine::ClockTopic{.at = b.Next};
  return std::make_shared<const wire::Workspaces>(std::move(b.Topic));
}

void BuildWorkspaces(engine::UnitRun& run) {
  if (run.StandIn()) return;
  run.Compare("workspaces", wire::TopicValue::Of(Build(run.engine(), run.Now(), run.Fast(), run.Clocks())));
}

// Sets the result directly, without the comparison the single unit makes.
void BuildWorkspacesFull(engine::FullRun& run) {
  run.Out().Set(Build(run.engine(), run.Now(), run.Fast(), run.Clocks()));
}

}  // namespace

passes::Pass ReposPass(std::function<void(Time)> scan, Duration period, Duration idle_every) {
  passes::Pass p;
  p.name = "repos";
  p.period = period;
  p.gate = passes::IdleGate{"repos", idle_every};
  // The scan returns nothing, so each run reports a change, whatever it found.
  p.body = [scan = std::move(scan)](const passes::Run& r) {
    scan(r.now);
    return passes::Outcome{.changed = true};
  };
  return p;
}

engine::Feature Declare() {
  engine::Feature f;
  f.name = "workspaces";
  f.units = {{.topics = {"workspaces"},
              .build = BuildWorkspaces,
              .stage = wire::BuildStage::kWorkspaces,
              .full = BuildWorkspacesFull,
              .clocked = true,
              .interactive = true,
              .questions = {"workspaces"},
              .reads = {.work_repos = {"workspaces"}}}};
  f.marks = {
      {{"out.working_repositories"}, {{"workspaces", ""}}},
  };
  f.memo = {
      {"workspaces",
       {"workspaces", "scopes", "onboard", "sessions", "runs", "outputs", "work", "plans",
        "explorations"},
       engine::MemoKind::kKey},
      {"folders", {"workspaces", "sessions", "runs", "outputs", "work"}, engine::MemoKind::kKey},
  };
  f.take_inputs = TakeInputs;
  f.passes = [](engine::Engine& e) {
    const config::Config cfg = e.Config();
    // Zero or negative settings fall back to the defaults: 20 seconds, and 2 minutes when idle.
    const Duration every = cfg.ReposInterval > Duration::zero() ? cfg.ReposInterval : kReposEvery;
    const Duration idle = cfg.ReposIdleEvery > Duration::zero() ? cfg.ReposIdleEvery : kReposIdleEvery;
    passes::PassList list;
    // The pass holds the engine by reference, so the engine must outlive it.
    list.push_back(ReposPass([&e](Time now) { places::ScanRepos(e, now); }, every, idle));
    return list;
  };
  return f;
}

}  // namespace kesh::topics::workspaces
