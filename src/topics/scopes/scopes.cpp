#include "topics/scopes/scopes.h"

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
      {"file:rules", {"scopes", "work"}, engine::MemoKind::kFile},
  };
  return f;
}

}  // namespace kesh::topics::scopes
