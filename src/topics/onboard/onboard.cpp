#include "topics/onboard/onboard.h"

namespace kesh::topics::onboard {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "onboard";
  f.units = {{.topics = {"onboard"}}};
  f.marks = {
      {{"reg.agent", "registry.ours", "out.working_repositories"}, {{"onboard", ""}}},
  };
  f.memo = {
      {"file:selection", {"onboard"}, engine::MemoKind::kFile},
      {"picks", {"onboard"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::onboard
