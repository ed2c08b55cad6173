// The questions unit of the maintain pass: runs, flowcharts, work, plans,
// mirel and explorations, in one order because they read one another.
#include <string_view>

#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/unit_run.h"
#include "topics/questions/internal/units.h"

namespace kesh::topics::questions {

using engine::ClockPlan;
using engine::ClockTopic;
using engine::Engine;
using engine::FastInputs;
using engine::KeyOf;
using engine::LeaseRuns;
using engine::PassPlan;
using engine::PassResult;
using engine::UnitRun;

void BuildQuestions(UnitRun& run) {
  Engine& e = run.engine();
  const PassPlan& p = run.Plan();
  FastInputs& f = run.Fast();
  PassResult& res = run.Result();
  ClockPlan& plan = run.Clocks();
  Time now = run.Now();
  if (p.in) {
    f.declared = nullptr;
    f.declared_raw = nullptr;
  }
  f.work_held = !p.in;
  std::shared_ptr<const wire::Work> held_work = f.work;
  Engine::WorkFn work_fn;
  if (p.in) {
    work_fn = [&e, &f, &p, now](const LeaseRuns&) {
      return e.WorkLockedWith(now, f.ses.get(), p.in->work);
    };
  } else {
    // Fresh live questions and question places come from the work board
    // bridge, which is not part of this program: the held board stands.
    res.fastWork = true;
    work_fn = [held_work](const LeaseRuns&) { return held_work; };
  }
  for (std::string_view t : {"plans", "mirel", "explorations"}) (void)KeyOf(f, t);
  Engine::QuestionTopics q =
      e.QuestionTopicsLocked(now, f.ses, f.outs, f.ag_spend, &f, f.unread.get(), work_fn);
  run.Compare("runs", wire::TopicValue::Of(q.runs));
  run.Compare("work", wire::TopicValue::Of(q.work));
  run.Compare("flowcharts", q.flowcharts);
  run.Compare("plans", f.plans);
  run.Compare("mirel", f.mirel);
  run.Compare("explorations", f.explorations);
  plan["mirel"].at = q.clocks.mirel;
  plan["plans"].at = q.clocks.plans;
  plan["explorations"].at = q.clocks.explorations;
  plan["runs"].at = q.clocks.runs;
  plan["flowcharts"].at = q.clocks.flowcharts;
  plan["flowcharts"].held = q.clocks.flowcharts_held;
  f.fc = q.flowcharts;
  f.work = q.work;
  f.runs = q.runs;
  if (p.in) {
    ClockTopic& w = plan["work"];
    if (p.in->work && !p.in->work->err) w.at = p.in->work->topic.NextFlip;
  }
}

}  // namespace kesh::topics::questions
