#include "topics/outputs/outputs.h"

#include "engine/inputs_take.h"

namespace kesh::topics::outputs {
namespace {

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  next->repo_dirs = take.Share(&engine::BuildInputs::repo_dirs);
  next->credit_scopes = take.Share(&engine::BuildInputs::credit_scopes);
  next->forge = take.In().forge;
  if (engine::ValueMoved(was.work_repos, *next->work_repos) ||
      engine::StampMoved(was.repo_dirs, *next->repo_dirs) ||
      engine::StampMoved(was.credit_scopes, *next->credit_scopes)) {
    take.Whole("outputs");
  }
  take.Keep(std::move(next));
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "outputs";
  f.units = {{.topics = {"outputs"},
              .clocked = true,
              .interactive = true,
              .reads = {.work_repos = {"outputs"}, .index = {"outputs"}, .gathered = {"outputs"}}}};
  f.marks = {
      {{"reg.agent"}, {{"outputs", ""}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported"},
       {{"outputs", ""}}},
      {{"work.task", "work.lease", "work.heartbeat", "work.ask"}, {{"outputs", ""}}},
      {{"out.forge", "out.working_repositories", "out.announced", "out.detected", "out.plan_saves",
        "out.receipts", "out.reviewed", "out.verdicts", "out.assigned", "out.steps"},
       {{"outputs", ""}}},
      {{"out.repository_counted", "out.repository_entries_version", "out.known_carts",
        "out.spawn_counted", "out.codex_spawn_version", "out.scanned", "out.subagent_counted",
        "out.claims", "out.claim_counted", "out.pr_backfill_done", "out.pr_observation_repairs"},
       {}},
  };
  f.edges = {
      {{"outputs"}, {"agents", "sessions"}, {"*"}},
      {{"outputs"}, {"flowcharts"}, {"*"}},
      {{"outputs"}, {"scopes"}, {"*"}},
      {{"outputs"}, {"arrival"}, {"*"}},
      {{"outputs"}, {"onboard"}, {"*"}},
  };
  f.memo = {
      {"places", {"outputs"}, engine::MemoKind::kKey},
      {"outscan", {"outputs"}, engine::MemoKind::kKey},
  };
  f.take_inputs = TakeInputs;
  return f;
}

}  // namespace kesh::topics::outputs
