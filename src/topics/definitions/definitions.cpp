#include "topics/definitions/definitions.h"

namespace kesh::topics::definitions {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "definitions";
  f.units = {{.topics = {"definitions"}}};
  f.marks = {
      {{"reg.agent"}, {{"definitions", ""}}},
      {{"out.spawns", "out.subagent_runs", "out.subagent_first_at"}, {{"definitions", ""}}},
  };
  f.memo = {
      {"file:checkouts", {"definitions", "onboard"}, engine::MemoKind::kFile},
  };
  return f;
}

}  // namespace kesh::topics::definitions
