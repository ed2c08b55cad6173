#include "topics/scopes/scopes.h"

#include "base/path.h"
#include "engine/memo.h"

namespace kesh::topics::scopes {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "scopes";
  f.units = {{.topics = {"scopes"}}};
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
  return f;
}

}  // namespace kesh::topics::scopes
