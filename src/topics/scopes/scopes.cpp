/*
 * Builds the scopes topic and describes it to the engine as one feature. TakeInputs keeps the
 * repositories and rules in a Gathered slot. The unit build and the full build both go through
 * Build, which joins that slot with the topics held by earlier units and passes the whole to
 * places::BuildScopes. The finished topic is held again, because the workspaces build reads it
 * later in the same run.
 */
#include "topics/scopes/scopes.h"

#include "base/path.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/inputs_take.h"
#include "engine/memo.h"
#include "engine/assembly/unit_run.h"
#include "places/attention.h"
#include "places/state.h"
#include "wire/topics_team.h"

namespace kesh::topics::scopes {
namespace {

// Compares the new inputs with those of the previous take, so Keep has to come after the
// comparison.
void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  next->rules = take.In().rules;
  // Rules are compared by fingerprint, not by pointer: a new view object with an equal fingerprint
  // does not by itself call for the topic.
  if (engine::ValueMoved(was.work_repos, *next->work_repos) ||
      engine::RulesFingerprint(was.rules.get()) != engine::RulesFingerprint(next->rules.get())) {
    take.Whole("scopes");
  }
  take.Keep(std::move(next));
}

// The inputs from the topics this build's earlier units held (work,
// outputs, runs, the agent rows with their pages and items, plans, the
// project manager's topic, explorations, the team page's plan steps
// waiting on the owner) and the stored workspaces.
places::AttentionInputs InputsLocked(engine::Engine& e, const engine::FastInputs& f) {
  places::AttentionInputs in;
  places::WorkspaceInputs stored = places::StoredWorkspaceInputsLocked(e);
  in.Rows = std::move(stored.Rows);
  in.Workspaces = std::move(stored.Workspaces);
  in.Outputs = f.Held<wire::Outputs>();
  in.Runs = f.Held<wire::Runs>();
  in.Work = f.Held<wire::Work>();
  in.Flowcharts = f.Held<wire::Flowcharts>();
  in.Agents = f.slots.Share<places::AgentItems>();
  in.Plans = f.Held<wire::Plans>();
  in.Mirel = f.Held<wire::Mirel>();
  in.Explorations = f.Held<wire::Explorations>();
  // Without a team topic the list of waiting plan steps stays empty.
  if (std::shared_ptr<const wire::TeamTopic> team = f.Held<wire::TeamTopic>()) {
    for (wire::PlanStepWaiting& s : wire::PlanStepsWaitingOnYou(*team)) {
      in.TeamPlansWaiting.push_back({std::move(s.key), std::move(s.repository)});
    }
  }
  // With no Gathered slot, Rules keeps its default and the build still goes on.
  if (const Gathered* g = f.slots.Get<Gathered>()) in.Rules = g->rules;
  return in;
}

// Gives null when BuildScopes yields no topic, and in that case holds nothing for later units.
std::shared_ptr<const wire::Scopes> Build(engine::Engine& e, engine::FastInputs& f) {
  places::PlacesState& st = places::StateOf(e);
  // The sources live on the shared places state and are filled in once. The test looks at
  // attention alone, so code that sets attention beforehand keeps its own rules source too.
  if (!st.scopeSources.attention) {
    st.scopeSources.attention = places::attention;
    st.scopeSources.rules = places::ScopeRulesOf;
  }
  std::optional<wire::Scopes> topic = places::BuildScopes(st.scopeSources, InputsLocked(e, f));
  if (!topic) return nullptr;
  auto out = std::make_shared<const wire::Scopes>(std::move(*topic));
  // Held for the workspaces build, which reads the finished scopes.
  f.Hold(out);
  return out;
}

void BuildUnit(engine::UnitRun& run) {
  if (run.StandIn()) return;
  run.Compare("scopes", wire::TopicValue::Of(Build(run.engine(), run.Fast())));
}

void BuildFull(engine::FullRun& run) { run.Out().Set(Build(run.engine(), run.Fast())); }

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "scopes";
  f.units = {{.topics = {"scopes"},
              .build = BuildUnit,
              .stage = wire::BuildStage::kScopes,
              .full = BuildFull,
              .interactive = true,
              .questions = {"scopes"},
              .reads = {.work_repos = {"scopes"}}}};
  f.edges = {
      {{"scopes"}, {"workspaces"}, {"*"}},
      {{"scopes"}, {"onboard"}, {"*"}},
  };
  f.marks = {
      {{"work.plan", "work.plan_step", "work.exploration", "out.working_repositories"},
       {{"scopes", ""}}},
  };
  // The memo value is the stamp of rules.json in the given directory, not its content.
  f.memo = {
      {"file:rules", {"scopes", "work"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) {
         return engine::FileStamp(path::Join(dir, "rules.json"));
       }},
  };
  f.take_inputs = TakeInputs;
  return f;
}

}  // namespace kesh::topics::scopes
