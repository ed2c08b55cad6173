#include "topics/runtimes/runtimes.h"

namespace kesh::topics::runtimes {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "runtimes";
  f.units = {{.topics = {"runtimes"}, .clocked = true, .interactive = true}};
  f.edges = {{{"runtimes"}, {"sessions", "health"}, {"*"}}};
  f.memo = {
      {"limits", {"runtimes", "spend", "health"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::runtimes
