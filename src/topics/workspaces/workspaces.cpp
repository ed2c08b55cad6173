#include "topics/workspaces/workspaces.h"

#include "engine/inputs_take.h"

namespace kesh::topics::workspaces {
namespace {

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  next->repo_dirs = take.Share(&engine::BuildInputs::repo_dirs);
  next->mirror = take.Share(&engine::BuildInputs::mirror);
  if (engine::ValueMoved(was.work_repos, *next->work_repos) ||
      engine::StampMoved(was.repo_dirs, *next->repo_dirs)) {
    take.Whole("workspaces");
  }
  take.Keep(std::move(next));
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "workspaces";
  f.units = {{.topics = {"workspaces"},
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
  return f;
}

}  // namespace kesh::topics::workspaces
