// The question topics: flowcharts, work, runs, plans, mirel and
// explorations, built together in one order because they read one another.
//
// Their builders belong to the work board bridge, the plans view, the
// built-in agents' lines and the agent pages; of those only the work board's
// own read is in this program, so the work topic is the one built here and
// the others stay absent with their clocks unset.
#include "engine/clock_flips.h"
#include "engine/engine.h"
#include "registry/store.h"
#include "wire/scalars.h"

namespace kesh::engine {

Engine::QuestionTopics Engine::QuestionTopicsLocked(
    Time now, const std::shared_ptr<const wire::Sessions>& ses,
    const std::shared_ptr<const wire::Outputs>& outs,
    const std::shared_ptr<const std::map<std::string, wire::AgentSpend>>& ag_spend, FastInputs* f,
    const UnreadCounts* unread, const WorkFn& work) {
  (void)outs;
  (void)ag_spend;
  (void)unread;
  QuestionTopics out;
  // No runs builder yet: the runs topic is absent and the join holds no run.
  registry::Registry* reg = Reg();
  std::shared_ptr<const registry::State> st = reg ? reg->Snapshot() : nullptr;
  std::shared_ptr<const LeaseRuns> by_lease;
  if (f != nullptr && f->work_held && f->work_join) {
    by_lease = f->work_join;
  } else {
    auto j = std::make_shared<LeaseRuns>();
    j->reg = st;
    j->now = now;
    by_lease = std::move(j);
  }
  out.work = work ? work(*by_lease) : nullptr;
  if (f != nullptr && !f->work_held) f->work_join = by_lease;
  {
    std::lock_guard lock(published_mu_);
    working_published_ = by_lease;
  }
  if (f != nullptr && !f->plans_in) {
    // No plan read at all: there can be no plans, so no ties. A plan read
    // (which comes with the plans view) decides them from its views.
    auto none = std::make_shared<const std::vector<CoordinatorTie>>();
    std::lock_guard lock(published_mu_);
    coordinator_ties_ = std::move(none);
  }
  // The offline threshold comes with the agent pages' instance inputs; the
  // runs with their builder. Both absent: no flip from either.
  out.clocks.runs = wire::Sooner(OfflineNextFlip(ses.get(), Duration::zero(), now),
                                 RunsClockFlip({}, cfg_.WorkingGap, Time{}, now), now);
  out.clocks.flowcharts = out.clocks.runs;
  if (f != nullptr) out.clocks.flowcharts_held = Earliest(f->burn_next, f->ag_week_next);
  {
    // A copy later passes do not change.
    auto published = out.work ? std::make_shared<const wire::Work>(*out.work) : nullptr;
    std::lock_guard lock(published_mu_);
    work_published_ = std::move(published);
  }
  return out;
}

std::shared_ptr<const wire::Work> Engine::WorkLockedWith(Time now, const wire::Sessions* ses,
                                                         const std::optional<WorkRead>& read) {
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

}  // namespace kesh::engine
