#include "topics/spend/spend.h"

#include "topics/spend/spend_topic.h"

#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/unit_run.h"
#include "wire/scalars.h"

namespace kesh::topics::spend {
namespace {

// The topic, its stamp noted, and the next rebuild planned: the sooner of
// the next local midnight and the instant the freshness answer changes.
std::shared_ptr<const wire::Spend> Rows(engine::Engine& e, Time now, engine::ClockPlan& plan) {
  auto [sp, stamp] = SpendStampLocked(e, now);
  const Time next = wire::Sooner(engine::NextDayStart(now, engine::LocalZoneFn()), stamp.next, now);
  SpendOf(e).stamps.Note(std::move(stamp));
  plan["spend"] = engine::ClockTopic{.at = next};
  return sp;
}

void BuildSpend(engine::UnitRun& run) {
  if (run.StandIn()) {
    if (run.Moved("spend")) run.RefreshWeek() = true;
    return;
  }
  std::shared_ptr<const wire::Spend> sp = Rows(run.engine(), run.Now(), run.Clocks());
  run.Fast().Hold(sp);
  run.Compare("spend", wire::TopicValue::Of(sp));
  // A move of the windows or the prices moves the agents' week.
  if (run.Moved("spend")) run.RefreshWeek() = true;
}

void BuildSpendFull(engine::FullRun& run) {
  std::shared_ptr<const wire::Spend> sp = Rows(run.engine(), run.Now(), run.Clocks());
  run.Fast().Hold(sp);
  run.Out().Set(sp);
}

// A walk still running two minutes on marks spend, whose rebuild then
// finds the walk overdue; keep leaves a spend deadline already due.
void PlanWalk(Time at, bool began, engine::ClockPlan& plan) {
  const Time midnight = engine::NextDayStart(at, engine::LocalZoneFn());
  const Time due = began ? wire::Sooner(midnight, at + engine::kEnrichWait + kNanosecond, at) : midnight;
  plan["spend"] = engine::ClockTopic{.at = due, .keep = true};
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "spend";
  f.units = {{.topics = {"spend"},
              .build = BuildSpend,
              .stage = wire::BuildStage::kSpend,
              .full = BuildSpendFull,
              .clocked = true,
              .ingest = true,
              .reads = {.index = {"spend"}, .samples = {"spend"}},
              .by_default = true}};
  f.marks = {
      {{"registry.upkeep"}, {{"spend", ""}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned"},
       {{"spend", ""}}},
  };
  f.edges = {{{"spend"}, {"agents", "flowcharts", "onboard"}, {"*"}}};
  f.walk = PlanWalk;
  return f;
}

}  // namespace kesh::topics::spend
