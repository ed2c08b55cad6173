// The question topics: flowcharts, work, runs, plans, mirel and
// explorations, built together in one order because they read one another.
//
// Their builders belong to the work board bridge, the plans view, the
// built-in agents' lines and the agent pages; of those only the work board's
// own read and the runs list are in this program, so work and runs are the
// topics built here and the others stay absent with their clocks unset.
#include "engine/clock_flips.h"
#include "engine/engine.h"
#include "engine/feature_state.h"
#include "registry/store.h"
#include "topics/agents/memo.h"
#include "topics/questions/internal/units.h"
#include "topics/questions/runs.h"
#include "wire/scalars.h"

namespace kesh::topics::questions {

using engine::FastInputs;
using engine::UnreadCounts;

QuestionsState& StateOf(engine::Engine& e) { return e.States().Of<QuestionsState>(); }

std::shared_ptr<const wire::Work> WorkPublished(engine::Engine& e) {
  QuestionsState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  return st.work;
}

std::shared_ptr<const std::vector<CoordinatorTie>> CoordinatorTies(engine::Engine& e) {
  QuestionsState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  return st.coordinator;
}

std::shared_ptr<const LeaseRuns> WorkingPublished(engine::Engine& e) {
  QuestionsState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  return st.working;
}

QuestionTopics QuestionTopicsLocked(
    engine::Engine& e, Time now, const std::shared_ptr<const wire::Sessions>& ses,
    const std::shared_ptr<const wire::Outputs>& outs,
    const std::shared_ptr<const std::map<std::string, wire::AgentSpend>>& ag_spend, FastInputs* f,
    const UnreadCounts* unread, const WorkFn& work) {
  (void)outs;
  (void)ag_spend;
  (void)unread;
  QuestionTopics out;
  // The runs come first: the work topic reads them.
  if (ses) out.runs = std::make_shared<const wire::Runs>(runsLocked(e, now, ses.get()));
  registry::Registry* reg = e.Reg();
  QuestionsState& pub = StateOf(e);
  std::shared_ptr<const registry::State> st = reg ? reg->Snapshot() : nullptr;
  std::shared_ptr<const LeaseRuns> by_lease;
  const QuestionInputs* held = f != nullptr ? f->slots.Get<QuestionInputs>() : nullptr;
  if (f != nullptr && f->work_held && held && held->work_join) {
    by_lease = held->work_join;
  } else {
    auto j = std::make_shared<LeaseRuns>();
    j->reg = st;
    j->now = now;
    by_lease = std::move(j);
  }
  out.work = work ? work(*by_lease) : nullptr;
  if (f != nullptr && !f->work_held) {
    auto next = held ? std::make_shared<QuestionInputs>(*held) : std::make_shared<QuestionInputs>();
    next->work_join = by_lease;
    held = next.get();
    f->slots.Set<QuestionInputs>(std::move(next));
  }
  {
    std::lock_guard lock(pub.mu);
    pub.working = by_lease;
  }
  if (f != nullptr && !(held && held->plans_in)) {
    // No plan read at all: there can be no plans, so no ties. A plan read
    // (which comes with the plans view) decides them from its views.
    auto none = std::make_shared<const std::vector<CoordinatorTie>>();
    std::lock_guard lock(pub.mu);
    pub.coordinator = std::move(none);
  }
  // The offline threshold comes with the agent pages' instance inputs, and
  // no ETA line is attached yet: neither gives a flip.
  out.clocks.runs =
      wire::Sooner(engine::OfflineNextFlip(ses.get(), Duration::zero(), now),
                   engine::RunsClockFlip(out.runs ? out.runs->runs : std::vector<wire::Run>{}, e.ConfigLocked().WorkingGap, Time{}, now), now);
  out.clocks.flowcharts = out.clocks.runs;
  if (f != nullptr) {
    const agents::RowsMemo& memo = agents::MemoOf(*f);
    out.clocks.flowcharts_held = engine::Earliest(memo.burn_next, memo.week_next);
  }
  {
    // A copy later passes do not change.
    auto published = out.work ? std::make_shared<const wire::Work>(*out.work) : nullptr;
    std::lock_guard lock(pub.mu);
    pub.work = std::move(published);
  }
  return out;
}

std::shared_ptr<const wire::Work> WorkLockedWith(Time now, const wire::Sessions* ses,
                                                 const std::optional<engine::WorkRead>& read) {
  (void)now;
  (void)ses;
  if (!read) return nullptr;
  if (read->err) {
    auto w = std::make_shared<wire::Work>();
    w->note = read->err->text();
    return w;
  }
  if (read->topic.board) return read->topic.board;
  return std::make_shared<const wire::Work>();
}

}  // namespace kesh::topics::questions
