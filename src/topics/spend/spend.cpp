#include "topics/spend/spend.h"

#include "engine/unit_run.h"

namespace kesh::topics::spend {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "spend";
  // Only a stand-in builds spend in this program; spend moving makes the
  // agents unit recompute the seven-day spend.
  f.units = {{.topics = {"spend"}, .build = [](engine::UnitRun& run) {
                if (run.StandIn() && run.Moved("spend")) run.RefreshWeek() = true;
              },
              .clocked = true,
              .reads = {.index = {"spend"}, .samples = {"spend"}}}};
  f.marks = {
      {{"registry.upkeep"}, {{"spend", ""}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned"},
       {{"spend", ""}}},
  };
  f.edges = {{{"spend"}, {"agents", "flowcharts", "onboard"}, {"*"}}};
  return f;
}

}  // namespace kesh::topics::spend
