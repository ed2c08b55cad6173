#include "topics/onboard/onboard.h"

#include "base/path.h"
#include "engine/inputs_take.h"
#include "engine/memo.h"

namespace kesh::topics::onboard {
namespace {

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  if (engine::ValueMoved(was.work_repos, *next->work_repos)) {
    take.Whole("onboard");
  }
  take.Keep(std::move(next));
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "onboard";
  f.units = {{.topics = {"onboard"}, .clocked = true, .reads = {.work_repos = {"onboard"}}}};
  f.marks = {
      {{"reg.agent", "registry.ours", "out.working_repositories"}, {{"onboard", ""}}},
  };
  f.memo = {
      {"file:selection", {"onboard"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) {
         return engine::FileStamp(path::Join(dir, "repos.json"));
       }},
      {"picks", {"onboard"}, engine::MemoKind::kKey},
  };
  f.take_inputs = TakeInputs;
  return f;
}

}  // namespace kesh::topics::onboard
