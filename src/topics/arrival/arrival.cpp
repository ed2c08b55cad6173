#include "topics/arrival/arrival.h"

#include "engine/unit_run.h"

namespace kesh::topics::arrival {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "arrival";
  // Without gathered inputs arrival is rebuilt from the inputs the last
  // build read; before any, it waits for a lane that gathers.
  f.units = {{.topics = {"arrival"}, .build = [](engine::UnitRun& run) {
                if (!run.Plan().in && !run.Fast().slots.Get<Inputs>()) {
                  run.Carry("arrival");
                  return;
                }
                run.StandIn();
              }}};
  f.marks = {
      {{"work.task", "work.ask", "out.forge", "out.working_repositories", "out.announced",
        "out.detected", "out.plan_saves", "out.receipts", "out.reviewed", "out.verdicts",
        "out.assigned"},
       {{"arrival", ""}}},
  };
  return f;
}

}  // namespace kesh::topics::arrival
