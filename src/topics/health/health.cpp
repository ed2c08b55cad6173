#include "topics/health/health.h"

namespace kesh::topics::health {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "health";
  f.units = {{.topics = {"health"}}};
  f.marks = {
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned"},
       {{"health", ""}}},
      {{"work.strip_settings", "out.forge"}, {{"health", ""}}},
  };
  f.memo = {
      {"trees", {"health"}, engine::MemoKind::kKey},
      {"scan",
       {"flowcharts", "health", "definitions", "onboard", "scopes"},
       engine::MemoKind::kKey},
      {"unplaced", {"health"}, engine::MemoKind::kKey},
      {"goals", {"health"}, engine::MemoKind::kKey},
      {"codex", {"health"}, engine::MemoKind::kKey},
      {"file:rulebook", {"health"}, engine::MemoKind::kFile},
      {"file:drawing", {"health"}, engine::MemoKind::kFile},
      {"file:notices", {"health"}, engine::MemoKind::kFile},
      {"file:spool", {"health"}, engine::MemoKind::kFile},
  };
  return f;
}

}  // namespace kesh::topics::health
