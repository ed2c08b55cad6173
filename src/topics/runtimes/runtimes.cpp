#include "topics/runtimes/runtimes.h"

#include "engine/engine.h"
#include "engine/build/full_run.h"
#include "topics/runtimes/limits.h"
#include "topics/runtimes/runtimes_topic.h"
#include "engine/build/unit_run.h"

namespace kesh::topics::runtimes {
namespace {

// The rows and the instant they next read differently by themselves.
std::shared_ptr<const wire::Runtimes> Rows(engine::Engine& e, Time now, engine::ClockPlan& plan) {
  std::shared_ptr<const wire::Runtimes> rt = RuntimesLocked(e, now);
  plan["runtimes"] = engine::ClockTopic{
      .at = RuntimesNextFlip(rt->runtimes, e.ConfigLocked().FreshnessBudget, now)};
  return rt;
}

void BuildRuntimes(engine::UnitRun& run) {
  if (run.StandIn()) return;
  std::shared_ptr<const wire::Runtimes> rt = Rows(run.engine(), run.Now(), run.Clocks());
  run.Fast().Hold(rt);
  run.Compare("runtimes", wire::TopicValue::Of(rt));
}

void BuildRuntimesFull(engine::FullRun& run) {
  std::shared_ptr<const wire::Runtimes> rt = Rows(run.engine(), run.Now(), run.Clocks());
  // Held before the agent rows are built, so a session of a runtime held
  // at its plan limit reads capped.
  run.Fast().Hold(rt);
  run.Out().Set(rt);
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "runtimes";
  f.units = {{.topics = {"runtimes"},
              .build = BuildRuntimes,
              .stage = wire::BuildStage::kRuntimes,
              .full = BuildRuntimesFull,
              .clocked = true,
              .interactive = true,
              .by_default = true}};
  f.edges = {{{"runtimes"}, {"sessions", "health"}, {"*"}}};
  f.memo = {
      {"limits", {"runtimes", "spend", "health"}, engine::MemoKind::kKey},
  };
  f.serve = [](engine::Engine& e) { InstallLimitsMemoKeys(e); };
  return f;
}

}  // namespace kesh::topics::runtimes
