/*
 * Turns the machine's plan views into the rows offered to its teams. teamPlanInputs picks the
 * plans by state and age and has teamPlanInput copy each one with its live steps. A stopped plan
 * without a derived view goes through the caller's callback, a job stoppedPlanView can do with its
 * memo.
 */
#include "topics/team/plan_rows.h"

#include <utility>

#include "base/strings.h"
#include "planview/coordinator.h"
#include "planview/plan_row.h"
#include "work/core/repository.h"
#include "work/plans/plan_words.h"

namespace kesh::topics::team {
namespace {

namespace kw = ::kesh::work;

// Moves acc forward only; an empty time leaves it as it was.
void later(Time& acc, std::optional<Time> t) {
  if (t && *t > acc) acc = *t;
}
void later(Time& acc, Time t) {
  if (!IsZero(t) && t > acc) acc = t;
}

// The stop time is added after a bar only when there is one, so a plan that gains a stop time gets
// a new key even if its update time stays.
std::string memoKey(const kw::Plan& p) {
  std::string key = FormatRFC3339Nano(p.UpdatedAt);
  if (p.StoppedAt) key += "|" + FormatRFC3339Nano(*p.StoppedAt);
  return key;
}

}  // namespace

bool teamPlanMemo::Find(const std::string& id, const std::string& key, kw::PlanView& out) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // An entry with an older key counts as a miss and stays until Store replaces it under the same
  // id.
  if (it == entries_.end() || it->second.key != key) return false;
  out = it->second.view;
  return true;
}

void teamPlanMemo::Store(const std::string& id, entry e) {
  std::lock_guard lock(mu_);
  entries_[id] = std::move(e);
}

size_t teamPlanMemo::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<kw::PlanView> stoppedPlanView(teamPlanMemo& memo, const GetPlanFn& get, const kw::PlanView& v,
                                            Duration bound) {
  if (!get) return std::nullopt;
  const std::string key = memoKey(v.Plan);
  kw::PlanView out;
  if (memo.Find(v.Plan.ID, key, out)) return out;
  auto [ctx, cancel] = WithTimeout(Context(), bound);
  // The memo is unlocked during the read, so two callers may read the same plan at once; the later
  // Store wins.
  Result<kw::PlanView> got = get(ctx, v.Plan.ID);
  cancel();
  if (!got) return std::nullopt;
  // The memo takes its copy first, because the return moves the view out.
  memo.Store(v.Plan.ID, teamPlanMemo::entry{.key = key, .view = *got});
  return std::move(*got);
}

std::vector<::kesh::team::InputPlan> teamPlanInputs(const std::vector<kw::PlanView>& views,
                                                    const Standings* standings, Time now,
                                                    const StoppedViewFn& stopped) {
  std::vector<::kesh::team::InputPlan> out;
  // A plan that ended exactly 24 hours ago is still offered, since only earlier times are dropped.
  const Time cutoff = now - 24 * kHour;
  for (const kw::PlanView& orig : views) {
    kw::PlanView v = standings ? kw::ApplyStandings(orig, *standings) : orig;
    std::string word = v.Plan.State;
    // A plan still in motion whose steps have made it Done is treated as done, so it needs an end
    // time within the day.
    if (word == "in_motion" && v.Done) word = "done";
    std::optional<Time> ended;
    if (word == "done") {
      if (!v.Derived) continue;
      ended = planview::planEndedAt(v);
      if (!ended || *ended < cutoff) continue;
    } else if (word == "stopped") {
      // The age is checked before the whole read, so a plan stopped two days ago costs no read.
      if (!v.Plan.StoppedAt || *v.Plan.StoppedAt < cutoff) continue;
      if (!v.Derived) {
        std::optional<kw::PlanView> whole = stopped ? stopped(v) : std::nullopt;
        if (!whole) continue;
        v = std::move(*whole);
      }
      ended = v.Plan.StoppedAt;
    } else if (word == "in_motion") {
      if (!v.Derived) continue;
    } else {
      continue;
    }
    out.push_back(teamPlanInput(word, ended, v));
  }
  return out;
}

::kesh::team::InputPlan teamPlanInput(std::string_view word, std::optional<Time> ended, const kw::PlanView& v) {
  const planview::StepKinds kinds = planview::stepKinds(v);
  ::kesh::team::InputPlan p;
  p.id = v.Plan.ID;
  p.title = std::string(TrimSpace(v.Plan.Title));
  p.repo = kw::RepositoryOrigin(v.Plan.Repository);
  p.state = std::string(word);
  p.started_at = v.Plan.StartedAt;
  p.ended_at = ended;
  p.changed_at = planChangedAt(v);
  p.counts = planview::planCounts(kinds, v);
  p.goal = v.Plan.Goal;
  p.done_when = v.Plan.DoneWhen;
  for (const kw::StepView& sv : v.Steps) {
    const kw::PlanStep& s = sv.Step;
    // Removed steps are left out here and in planChangedAt, so a removed step neither shows nor
    // moves the change time.
    if (s.RemovedAt) continue;
    ::kesh::team::InputPlanStep st;
    st.key = s.Key;
    st.kind = s.Kind;
    st.title = s.Title;
    if (auto it = kinds.find(s.Key); it != kinds.end()) st.state = it->second;
    st.after = s.After;
    st.brief = s.Brief;
    if (s.Kind == "gate") {
      st.asks = s.Question;
    } else if (s.Kind == "task") {
      st.lane = s.Lane;
      // The step's own task id wins, then that of the linked task; with neither it is empty.
      st.task = !s.TaskID.empty() ? s.TaskID : (sv.Task ? sv.Task->ID : "");
    } else if (s.Kind == "check") {
      st.check_url = s.Check.URL;
      st.check_state = s.Check.State;
    } else if (s.Kind == "launch") {
      st.lane = s.Lane;
    } else if (s.Kind == "handoff") {
      st.expected = s.Expected;
      st.supplied = s.SuppliedAt.has_value();
    }
    p.steps.push_back(std::move(st));
  }
  return p;
}

Time planChangedAt(const kw::PlanView& v) {
  // Starts from the zero time and takes the latest. With the plan updated at 10:00 and a live step
  // ended at 10:05, the result is 10:05.
  Time t{};
  later(t, v.Plan.UpdatedAt);
  later(t, v.Plan.StartedAt);
  later(t, v.Plan.StoppedAt);
  later(t, v.AmendedAt);
  for (const kw::StepView& sv : v.Steps) {
    if (sv.Step.RemovedAt) continue;
    later(t, sv.Step.UpdatedAt);
    later(t, sv.ReadySince);
    later(t, sv.EndedAt);
    later(t, sv.FailedAt);
    if (sv.Task) later(t, sv.Task->UpdatedAt);
  }
  return t;
}

}  // namespace kesh::topics::team
