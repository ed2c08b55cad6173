#include "topics/watch/watch.h"

#include "topics/watch/watch_topic.h"

#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/unit_run.h"

namespace kesh::topics::watch {
namespace {

// The topic over the sessions topic the run holds, its next flip planned as
// the topic's clock.
std::shared_ptr<const wire::Watch> Topic(engine::Engine& e, Time now, engine::FastInputs& f,
                                         engine::ClockPlan& plan) {
  std::shared_ptr<const wire::Sessions> sessions = f.Held<wire::Sessions>();
  Time next{};
  std::shared_ptr<const wire::Watch> w = WatchTopic(e, now, sessions.get(), &next);
  plan["watch"] = engine::ClockTopic{.at = next};
  return w;
}

void BuildWatch(engine::UnitRun& run) {
  if (run.StandIn()) return;
  std::shared_ptr<const wire::Watch> w = Topic(run.engine(), run.Now(), run.Fast(), run.Clocks());
  run.Fast().Hold(w);
  run.Compare("watch", wire::TopicValue::Of(w));
}

void BuildWatchFull(engine::FullRun& run) {
  std::shared_ptr<const wire::Watch> w = Topic(run.engine(), run.Now(), run.Fast(), run.Clocks());
  run.Fast().Hold(w);
  run.Out().Set(w);
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "watch";
  f.units = {{.topics = {"watch"},
              .build = BuildWatch,
              .stage = wire::BuildStage::kWatch,
              .full = BuildWatchFull,
              .clocked = true,
              .interactive = true,
              .change_key = WatchChangeKey}};
  f.edges = {{{"watch"}, {"health"}, {"*"}}};
  f.memo = {
      {"blind", {"sessions", "watch", "health"}, engine::MemoKind::kKey},
  };
  return f;
}

}  // namespace kesh::topics::watch
