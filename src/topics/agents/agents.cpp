/*
 * Describes the agents and sessions topics to the engine as one feature: what builds their rows,
 * which journal groups mark them, which other topics depend on their fields, and which passes run
 * for them. Declare only fills in a value and stores functions, so nothing is built or started
 * until the engine calls them.
 */
#include "topics/agents/agents.h"

#include "topics/agents/goals_pass.h"
#include "topics/agents/internal/units.h"
#include "topics/agents/rows.h"

namespace kesh::topics::agents {

// Returns a fresh description on each call and keeps no state of its own.
engine::Feature Declare() {
  engine::Feature f;
  f.name = "agents";
  // One unit serves both topics, with the agent spend as a follow-up step that has its own stage
  // and its own full build.
  f.units = {{.topics = {"agents", "sessions"},
              .build = [](engine::UnitRun& run) {
                if (!run.StandIn()) BuildRows(run);
              },
              .stage = wire::BuildStage::kAgentsSessions,
              .full = BuildRowsFull,
              .then_stage = wire::BuildStage::kAgentSpend,
              .full_then = BuildAgentSpendFull,
              .live = LiveRows,
              .by_record_from = {"outputs", "messages"},
              .interactive = true,
              .questions = {"sessions"},
              .reads = {.work_repos = {"agents", "sessions"},
                        .index = {"agents", "sessions"},
                        .samples = {"agents", "sessions"}},
              .fresh_on_serve = true}};
  // Each entry ties journal groups to the topics they mark. Only reg.agent_seen leaves the
  // sessions topic out.
  f.marks = {
      {{"reg.session", "probe.pids"}, {{"agents", "session"}, {"sessions", "session"}}},
      {{"reg.agent"}, {{"agents", "agent"}, {"sessions", "agent"}}},
      {{"reg.agent_seen"}, {{"agents", "agent"}}},
      {{"registry.ours"}, {{"agents", "native_session"}, {"sessions", "native_session"}}},
      {.groups = {"registry.transcript", "registry.transcripts_dropped",
                  "registry.transcripts_imported", "registry.usage_pruned"},
       .targets = {{"agents", ""}, {"sessions", ""}},
       .index = true},
      {{"out.working_repositories", "out.activity"}, {{"agents", ""}, {"sessions", ""}}},
  };
  // A pair of topics may appear in several entries with different fields, as sessions to work
  // does, so look through the whole list before narrowing one.
  f.edges = {
      {{"sessions"}, {"agents", "runs", "flowcharts", "scopes", "workspaces"},
       {"status", "ended_at", "end_reason", "live"}},
      {{"sessions"}, {"work", "flowcharts", "scopes", "workspaces"}, {"status"}},
      {{"sessions"}, {"watch", "health"},
       {"#rows", "total", "live", "shown", "rows", "window", "ended_at"}},
      {{"sessions"}, {"outputs", "definitions", "onboard", "team", "agents"},
       {"#rows", "agent", "cwd", "key", "source", "bound_by"}},
      {{"sessions"}, {"work"}, {"#rows", "status", "agent", "cwd", "ended_at", "end_reason"}},
      {{"sessions"}, {"runs"}, {"*"}},
      {{"agents"}, {"health"}, {"#rows"}},
      {{"sessions"}, {"plans"},
       {"#rows", "status", "agent", "started_at", "repositories", "ended_at", "end_reason",
        "hidden_because"}},
      {{"sessions"}, {"mirel"},
       {"#rows", "agent", "status", "goal", "key", "started_at", "ended_at", "end_reason",
        "repositories", "hidden_because"}},
      {{"sessions"}, {"explorations"},
       {"#rows", "status", "agent", "started_at", "ended_at", "repositories"}},
      {{"agents"}, {"onboard"}, {"*"}},
  };
  f.memo = {
      {"sources", {"sessions", "agents", "watch", "health"}, engine::MemoKind::kKey},
  };
  f.passes = GoalsPasses;
  f.take_inputs = TakeRowsInputs;
  f.pass_start = StartRowsPass;
  // Each scan tick offers to release spare rows; the result is dropped because nothing here
  // depends on it.
  f.scan_tick = [](engine::Engine& e, Time) { (void)LetSpareRowsGo(*StateOf(e).spare_rows); };
  return f;
}

}  // namespace kesh::topics::agents
