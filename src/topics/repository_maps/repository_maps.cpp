#include "topics/repository_maps/repository_maps.h"

namespace kesh::topics::repository_maps {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "repository_maps";
  f.units = {{.topics = {"repository_maps"}, .interactive = true}};
  // A map moves whatever reads the repositories of work rows.
  f.edges = {{.from = {"repository_maps"},
              .to = {"scratchpad"},
              .fields = {"*"},
              .to_work_repo_readers = true}};
  f.memo = {
      {"maps", {"repository_maps"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::repository_maps
