#include "topics/repository_maps/repository_maps.h"

#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/unit_run.h"
#include "places/state.h"
#include "wire/topics_maps.h"

namespace kesh::topics::repository_maps {
namespace {

// The maps the last scan or republish observed; absent before the first.
std::shared_ptr<const wire::RepositoryMaps> Build(engine::Engine& e) {
  return places::StateOf(e).mapsRecord;
}

void BuildMaps(engine::UnitRun& run) {
  if (run.StandIn()) return;
  run.Compare("repository_maps", wire::TopicValue::Of(Build(run.engine())));
}

void BuildMapsFull(engine::FullRun& run) {
  if (auto maps = Build(run.engine())) run.Out().Set(maps);
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "repository_maps";
  f.units = {{.topics = {"repository_maps"},
              .build = BuildMaps,
              // Counted with the team topic, its neighbour in the snapshot.
              .stage = wire::BuildStage::kTeam,
              .full = BuildMapsFull,
              .interactive = true}};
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
