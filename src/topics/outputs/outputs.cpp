#include "topics/outputs/outputs.h"

namespace kesh::topics::outputs {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "outputs";
  f.units = {{.topics = {"outputs"}}};
  f.marks = {
      {{"reg.agent"}, {{"outputs", ""}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported"},
       {{"outputs", ""}}},
      {{"work.task", "work.lease", "work.heartbeat", "work.ask"}, {{"outputs", ""}}},
      {{"out.forge", "out.working_repositories", "out.announced", "out.detected", "out.plan_saves",
        "out.receipts", "out.reviewed", "out.verdicts", "out.assigned", "out.steps"},
       {{"outputs", ""}}},
      {{"out.repository_counted", "out.repository_entries_version", "out.known_carts",
        "out.spawn_counted", "out.codex_spawn_version", "out.scanned", "out.subagent_counted",
        "out.claims", "out.claim_counted", "out.pr_backfill_done", "out.pr_observation_repairs"},
       {}},
  };
  f.memo = {
      {"places", {"outputs"}, engine::MemoKind::kKey},
      {"outscan", {"outputs"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::outputs
