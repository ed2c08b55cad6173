#include "topics/workspaces/workspaces.h"

namespace kesh::topics::workspaces {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "workspaces";
  f.units = {{.topics = {"workspaces"}}};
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
  return f;
}

}  // namespace kesh::topics::workspaces
