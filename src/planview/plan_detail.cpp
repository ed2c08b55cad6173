/*
 * Builds the full wire record of one plan from its view. The plan's row comes first, either the
 * one handed in or one built on the spot, because the steps look up in it who is working on them
 * and whether they wait on the user. Each step still in the plan is then mapped alone by
 * planStepRow and adjusted by planDetailOf with what only the whole plan can tell. Lanes and board
 * width follow from the finished step rows.
 */
#include "planview/plan_detail.h"

#include <algorithm>
#include <map>

#include "base/json_record.h"
#include "base/strings.h"
#include "planview/board.h"
#include "planview/event_data.h"
#include "planview/plan_row.h"
#include "planview/waiting.h"
#include "work/plans/plan_words.h"

namespace kesh::planview {

namespace {


// The order of the keys is their priority. A key whose text comes back empty is passed over, so a
// blank "answered_by" gives way to "by".
std::string detailFirstText(const std::map<std::string, json::Raw>& data, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (std::string t = eventDataText(data, k); !t.empty()) return t;
  }
  return "";
}

}  // namespace

// The comparison is strict: with a start at 9:00, a step created at 10:00 returns 10:00, while one
// created at 9:00 belongs to the plan as started and returns none. A zero creation time also
// returns none.
std::optional<Time> stepAddedWire(std::optional<Time> started, const work::StepView& s) {
  const Time created = s.Step.CreatedAt;
  if (!started || created == Time{} || !(created > *started)) return std::nullopt;
  return created;
}

std::string suppliedChecked(std::string_view ref) {
  const std::string r = ToLower(TrimSpace(ref));
  if (r.starts_with("http://") || r.starts_with("https://")) return "";
  return "it existed in the repository when it was supplied";
}

std::vector<wire::PlanEvent> planEvents(const std::vector<work::PlanEvent>& events) {
  std::vector<wire::PlanEvent> out;
  out.reserve(events.size());
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    wire::PlanEvent w;
    w.kind = e->Kind;
    w.at = e->At;
    w.actor = askingSession(e->Actor);
    // A name in the event's data outranks the session that recorded it; askingSession's answer
    // stands only when none of these keys has text.
    if (std::string by = detailFirstText(e->Data, {"answered_by", "stopped_by", "by"}); !by.empty()) {
      w.actor = std::move(by);
    }
    w.step = eventDataText(e->Data, "step");
    w.words = detailFirstText(e->Data, {"instruction", "answer", "reason", "words"});
    out.push_back(std::move(w));
  }
  return out;
}

wire::PlanStepRow planStepRow(const work::StepView& s, int64_t column) {
  const work::PlanStep& st = s.Step;
  wire::PlanStepRow r;
  r.id = s.ID;
  r.key = st.Key;
  r.kind = st.Kind;
  r.title = st.Title;
  r.lane = planStepLane(s);
  r.column = column;
  r.size = st.Size;
  r.after = st.After;
  r.state = work::StepKindWord(s);
  r.state_line = s.State;
  if (r.state == "waits_mirel") r.folded_into = s.FoldedInto;
  r.ready_since = s.ReadySince;
  r.ended_at = s.EndedAt;
  if (s.Task) {
    r.task = wire::PlanTaskRef{.id = s.Task->ID.empty() ? st.TaskID : s.Task->ID,
                               .title = s.Task->Title,
                               .state = s.Task->State,
                               .agent = s.Task->Assignment};
    if (st.Kind == "task" && s.Standing) r.standing = *s.Standing;
  } else if (!st.TaskID.empty()) {
    r.task = wire::PlanTaskRef{.id = st.TaskID};
  }
  r.question = stepQuestion(s);
  if (st.Kind == "check") {
    if (!st.Check.URL.empty() || !st.Check.State.empty()) r.check = wire::PlanCheck{st.Check.URL, st.Check.State};
  } else if (st.Kind == "launch") {
    const std::string lane(TrimSpace(st.Lane));
    // This is set whatever the launch's progress; planDetailOf may clear it again once it knows
    // what the plan waits on.
    if (!lane.empty()) r.command = "kesh run " + lane;
    if (st.ObservedAt || !st.ObservedSession.empty()) {
      r.observed = wire::PlanObserved{.session = st.ObservedSession, .at = st.ObservedAt};
      if (const std::string helper(TrimSpace(st.ObservedHelper)); !helper.empty()) {
        r.observed->helper = helper;
        r.observed->credited_to = lane;
      }
    }
  } else if (st.Kind == "handoff") {
    r.expected = st.Expected;
    if (st.SuppliedAt) {
      r.supplied = wire::PlanSupplied{.ref = st.SuppliedRef,
                                      .by = st.SuppliedBy,
                                      .at = st.SuppliedAt,
                                      .basis = st.SuppliedBasis,
                                      .checked = suppliedChecked(st.SuppliedRef)};
    }
  }
  return r;
}

wire::PlanDetail planDetailOf(const work::PlanView& v, const wire::PlanRow* row, const TimeZone* zone) {
  const ColumnMap columns = planColumns(v);
  // Worked out before the row so that a row built here and the milestones ahead come from the same
  // result.
  const planMilestones milestones = planMilestonesOf(v, columns);
  wire::PlanDetail d;
  if (row != nullptr) {
    d.row = *row;
  } else {
    planRowArgs a;
    a.zone = zone;
    a.milestones = &milestones;
    d.row = planRowWith(v, a);
  }
  d.goal = std::string(TrimSpace(v.Plan.Goal));
  d.done_when = std::string(TrimSpace(v.Plan.DoneWhen));
  // The map points into d.row.working, so that list must not change while the steps are built.
  // When several entries name one step, emplace keeps the first.
  std::map<std::string, const wire::PlanWorking*, std::less<>> working;
  for (const wire::PlanWorking& w : d.row.working) {
    if (!w.step.empty()) working.emplace(w.step, &w);
  }
  for (const work::StepView& s : v.Steps) {
    if (s.Step.RemovedAt) continue;
    auto c = columns.find(s.Step.Key);
    wire::PlanStepRow r = planStepRow(s, c == columns.end() ? 0 : c->second);
    r.added = stepAddedWire(v.Plan.StartedAt, s);
    if (r.kind == "task") {
      if (auto w = working.find(s.ID); w != working.end()) r.in_hand = *w->second;
    }
    // A ready launch that has not been observed keeps its command only if the row lists it among
    // what waits on you. The row must be derived, because planRowWith fills waiting_on only then
    // and an empty list would otherwise clear the command.
    if (r.kind == "launch" && s.Ready && !s.Ended && !s.Step.ObservedAt && d.row.derived) {
      const bool asked = std::any_of(d.row.waiting_on.begin(), d.row.waiting_on.end(),
                                     [&](const wire::PlanWaiting& w) { return w.step == s.ID; });
      if (!asked) r.command.clear();
    }
    // The width is the highest column number in use, so the start gate's column 0 never adds to
    // it.
    d.columns = std::max(d.columns, r.column);
    d.steps.push_back(std::move(r));
  }
  if (v.SetInMotion) {
    wire::PlanStepRow gate = planStepRow(*v.SetInMotion, 0);
    gate.lane = "you";
    d.set_in_motion = std::move(gate);
  }
  if (v.Plan.State != "draft" && !milestones.ahead.empty()) {
    d.ahead = milestones.ahead;
    d.next_milestone = milestones.ahead.front().key;
  }
  // This lane leads even on a plan without steps, and seeding it here keeps the search below from
  // adding it twice.
  d.lanes.push_back(wire::PlanLane{"you", "you"});
  for (const wire::PlanStepRow& r : d.steps) {
    const bool seen = std::any_of(d.lanes.begin(), d.lanes.end(), [&](const wire::PlanLane& l) { return l.id == r.lane; });
    if (!seen) d.lanes.push_back(wire::PlanLane{r.lane, r.lane});
  }
  d.events = planEvents(v.Events);
  return d;
}

}  // namespace kesh::planview
