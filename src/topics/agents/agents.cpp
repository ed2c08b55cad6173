#include "topics/agents/agents.h"

#include "topics/agents/internal/units.h"

namespace kesh::topics::agents {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "agents";
  f.units = {{.topics = {"agents", "sessions"},
              .build = [](engine::UnitRun& run) {
                if (!run.StandIn()) BuildRows(run);
              },
              .stage = wire::BuildStage::kAgentsSessions,
              .full = BuildRowsFull,
              .live = LiveRows}};
  f.marks = {
      {{"reg.session", "probe.pids"}, {{"agents", "session"}, {"sessions", "session"}}},
      {{"reg.agent"}, {{"agents", "agent"}, {"sessions", "agent"}}},
      {{"reg.agent_seen"}, {{"agents", "agent"}}},
      {{"registry.ours"}, {{"agents", "native_session"}, {"sessions", "native_session"}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned", "out.working_repositories", "out.activity"},
       {{"agents", ""}, {"sessions", ""}}},
  };
  f.memo = {
      {"sources", {"sessions", "agents", "watch", "health"}, engine::MemoKind::kKey},
  };
  f.take_inputs = TakeRowsInputs;
  f.pass_start = StartRowsPass;
  return f;
}

}  // namespace kesh::topics::agents
