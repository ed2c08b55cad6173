#include "topics/arrival/arrival.h"

#include "engine/inputs_take.h"

#include "engine/unit_run.h"

namespace kesh::topics::arrival {
namespace {

void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  if (engine::ValueMoved(was.work_repos, *next->work_repos)) {
    take.Whole("arrival");
  }
  take.Keep(std::move(next));
}

}  // namespace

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
              },
              .clocked = true,
              .reads = {.work_repos = {"arrival"}, .gathered = {"arrival"}}}};
  f.marks = {
      {{"work.task", "work.ask", "out.forge", "out.working_repositories", "out.announced",
        "out.detected", "out.plan_saves", "out.receipts", "out.reviewed", "out.verdicts",
        "out.assigned"},
       {{"arrival", ""}}},
  };
  f.take_inputs = TakeInputs;
  return f;
}

}  // namespace kesh::topics::arrival
