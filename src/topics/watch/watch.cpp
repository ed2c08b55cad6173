#include "topics/watch/watch.h"

namespace kesh::topics::watch {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "watch";
  f.units = {{.topics = {"watch"}, .clocked = true, .interactive = true}};
  f.edges = {{{"watch"}, {"health"}, {"*"}}};
  f.memo = {
      {"blind", {"sessions", "watch", "health"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::watch
