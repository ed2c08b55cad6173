#include "topics/repository_maps/repository_maps.h"

namespace kesh::topics::repository_maps {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "repository_maps";
  f.units = {{.topics = {"repository_maps"}}};
  f.memo = {
      {"maps", {"repository_maps"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::repository_maps
