#include "topics/scopes/scopes.h"

#include "base/path.h"
#include "engine/inputs_take.h"
#include "engine/memo.h"

namespace kesh::topics::scopes {
namespace {

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  next->rules = take.In().rules;
  if (engine::ValueMoved(was.work_repos, *next->work_repos) ||
      engine::RulesFingerprint(was.rules.get()) != engine::RulesFingerprint(next->rules.get())) {
    take.Whole("scopes");
  }
  take.Keep(std::move(next));
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "scopes";
  f.units = {{.topics = {"scopes"}, .interactive = true,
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
