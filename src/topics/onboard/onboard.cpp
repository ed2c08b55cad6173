#include "topics/onboard/onboard.h"

#include "base/path.h"
#include "engine/memo.h"

namespace kesh::topics::onboard {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "onboard";
  f.units = {{.topics = {"onboard"}}};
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
  return f;
}

}  // namespace kesh::topics::onboard
