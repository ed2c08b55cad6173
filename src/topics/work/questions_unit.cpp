// The questions unit: runs, flowcharts, work, plans, mirel and
// explorations, in one order because they read one another; built by the
// full build and rebuilt by the maintain pass.
#include <string_view>

#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/assembly/unit_run.h"
#include "topics/agents/memo.h"
#include "topics/work/board_questions.h"
#include "topics/work/internal/units.h"

namespace kesh::topics::work {

using engine::ClockPlan;
using engine::ClockTopic;
using engine::Engine;
using engine::FastInputs;
using engine::KeyOf;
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
    if (const WorkInputs* held = f.slots.Get<WorkInputs>();
        held && (held->declared || held->declared_raw)) {
      auto next = std::make_shared<WorkInputs>(*held);
      next->declared = nullptr;
      next->declared_raw = nullptr;
      f.slots.Set<WorkInputs>(std::move(next));
    }
  }
  f.work_held = !p.in;
  std::shared_ptr<const engine::WorkRead> read;
  if (p.in && p.in->work) read = std::shared_ptr<const engine::WorkRead>(p.in, &*p.in->work);
  for (std::string_view t : {"plans", "mirel", "explorations"}) (void)e.Features().HeldKeyOf(f, t);
  QuestionTopics q = QuestionTopicsLocked(e, now, f.Held<wire::Sessions>(), f.Held<wire::Outputs>(),
                                          topics::agents::AgentSpendOf(f), &f, f.unread.get(), read);
  // Fresh live questions and question places come from the work board
  // bridge, which is not part of this program: a held board stands, or is
  // rebuilt from the held read.
  if (!p.in) res.fastWork = true;
  // The values compared are the ones held, so each key is worked out once.
  const wire::TopicValue runs = f.ValueOf(q.runs), work = f.ValueOf(q.work), plans = f.ValueOf(q.plans),
                         mirel = f.ValueOf(q.mirel), explorations = f.ValueOf(q.explorations);
  run.Compare("runs", runs);
  run.Compare("work", work);
  run.Compare("flowcharts", q.flowcharts);
  run.Compare("plans", plans);
  run.Compare("mirel", mirel);
  run.Compare("explorations", explorations);
  plan["mirel"].at = q.clocks.mirel;
  plan["plans"].at = q.clocks.plans;
  plan["explorations"].at = q.clocks.explorations;
  plan["runs"].at = q.clocks.runs;
  plan["flowcharts"].at = q.clocks.flowcharts;
  plan["flowcharts"].held = q.clocks.flowcharts_held;
  f.Hold("flowcharts", q.flowcharts);
  f.Hold("work", work);
  f.Hold("runs", runs);
  f.Hold("explorations", explorations);
  f.Hold("plans", plans);
  f.Hold("mirel", mirel);
  if (p.in) {
    ClockTopic& w = plan["work"];
    if (p.in->work && !p.in->work->err) w.at = p.in->work->topic.NextFlip;
  }
}

void BuildQuestionsFull(engine::FullRun& run) {
  Engine& e = run.engine();
  FastInputs& f = run.Fast();
  Time now = run.Now();
  const std::optional<engine::WorkRead>& read = run.Inputs().work;
  f.work_held = false;
  std::shared_ptr<const wire::Sessions> ses = f.Held<wire::Sessions>();
  std::shared_ptr<const engine::WorkRead> shared =
      read ? std::make_shared<const engine::WorkRead>(*read) : nullptr;
  QuestionTopics q = QuestionTopicsLocked(e, now, ses, f.Held<wire::Outputs>(), topics::agents::AgentSpendOf(f), &f,
                                          f.unread.get(), shared);
  f.Hold(q.work);
  f.Hold(q.runs);
  f.Hold("flowcharts", q.flowcharts);
  run.Out().SetTopic("flowcharts", q.flowcharts);
  bool work_ok = read && !read->err;
  ClockPlan& plan = run.Clocks();
  plan["runs"] = ClockTopic{.at = q.clocks.runs};
  plan["flowcharts"] = ClockTopic{.at = q.clocks.flowcharts, .held = q.clocks.flowcharts_held};
  plan["work"] = ClockTopic{.at = work_ok ? read->topic.NextFlip : Time{}};
  plan["mirel"] = ClockTopic{.at = q.clocks.mirel};
  plan["plans"] = ClockTopic{.at = q.clocks.plans};
  plan["explorations"] = ClockTopic{.at = q.clocks.explorations};
  f.Hold(q.explorations);
  run.Out().Set(q.runs);
  run.Out().Set(q.work);
  run.Out().Set(q.explorations);
  f.Hold(q.plans);
  run.Out().Set(q.plans);
  f.Hold(q.mirel);
  run.Out().Set(q.mirel);
}

void LiveQuestions(Engine& e, Time now, const FastInputs& f, wire::Snapshot& out) {
  std::shared_ptr<const wire::Work> held = f.Held<wire::Work>();
  if (!held) {
    out.Set(std::move(held));
    return;
  }
  // The held board stays as built; its copy takes the prompts in flight now.
  auto w = std::make_shared<wire::Work>(*held);
  w->live_questions = liveQuestionsLocked(e, f.Held<wire::Sessions>().get(), now);
  deriveQuestionFacts(*w, indexBoard(w.get()));
  out.Set(std::shared_ptr<const wire::Work>(std::move(w)));
}

}  // namespace kesh::topics::work
