/*
 * Works out what a plan's steps look like now from stored rows: whether a step is done, waiting,
 * blocked or ready, and since when. Reading comes first: steps and their order go straight into
 * the views, then the linked tasks and questions are fetched in bulk. The derivation then visits
 * steps with predecessors first, because a step reads the ended marks and end times its
 * predecessors left behind. Callers that already hold the rows enter at the computing functions
 * and share that derivation. A memo can keep finished views so that a plan read repeatedly is
 * derived once.
 */
#include "work/plan_derive.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/repository.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"
#include "work/words.h"

namespace kesh::work {

namespace {

// Both key and kind must match, so a step of another kind that happens to use the start gate's key
// stays an ordinary step.
bool isStartGate(const PlanStep& s) { return s.Key == kStartGate && s.Kind == "gate"; }

bool chose(const HumanRequest& q, std::string_view option) {
  return std::find(q.ChosenOptions.begin(), q.ChosenOptions.end(), option) != q.ChosenOptions.end();
}

// The tasks of the steps with their end times. The end time is looked for
// only among events of the task's own ended state: the newest not marked
// late, else the newest that closes it, else the oldest late one after the
// newest claim that nothing superseded.
constexpr std::string_view kTaskQuery =
    "SELECT t.id, t.title, t.state, t.assignment, COALESCE(t.repository, ''), COALESCE(t.folded_into, ''), "
    "t.reserved_for, t.created_at, t.updated_at, "
    "COALESCE((SELECT a.n || ':' || COALESCE(a.outcome, '') FROM attempts a WHERE a.task_id = t.id "
    "ORDER BY a.n DESC LIMIT 1), ''), "
    "CASE WHEN t.state IN ({0}) THEN COALESCE("
    "(SELECT e.at FROM events e WHERE e.task_id = t.id AND e.kind = t.state AND "
    "CASE WHEN json_valid(e.data) THEN json_type(e.data, '$.late') IS NULL ELSE 1 END "
    "ORDER BY e.id DESC LIMIT 1), "
    "(SELECT e.at FROM events e WHERE e.task_id = t.id AND e.kind = t.state AND "
    "CASE WHEN json_valid(e.data) THEN json_extract(e.data, '$.closes') = 1 ELSE 0 END "
    "ORDER BY e.id DESC LIMIT 1), "
    "(SELECT e.at FROM events e WHERE e.task_id = t.id AND e.kind = t.state AND "
    "e.id > (SELECT COALESCE(MAX(c.id), 0) FROM events c WHERE c.task_id = t.id AND c.kind = 'claimed') AND "
    "CASE WHEN json_valid(e.data) THEN json_extract(e.data, '$.late') = 1 AND "
    "json_extract(e.data, '$.superseded') = 0 ELSE 0 END "
    "ORDER BY e.id ASC LIMIT 1)) END "
    "FROM tasks t WHERE t.id IN (SELECT value FROM json_each(?))";

// Fills in.tasks for the ids that have a row and in.ends for those whose end time was found. An id
// without a row is no error here; deriveStep shows its step as "not filed".
Status readTasks(store::Db& q, const std::string& plan, const std::vector<std::string>& ids, planInputs& in) {
  const std::string what = fmt::format("work: reading {}'s tasks", plan);
  auto list = json::Encode(ids);
  if (!list) return ::kesh::Fail(Wrap(std::move(list).error(), what));
  auto st = q.Prepare(planTaskQuery());
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // Binding follows the order of the placeholders in the text: first one per ended state, then the
  // JSON list of ids. endedStates() must give as many values as endedPlaceholders() made room for,
  // or the list lands in the wrong place.
  int n = 1;
  for (const std::string& s : endedStates()) st->Bind(n++, s);
  st->Bind(n, *list);
  for (;;) {
    auto row = st->Step();
    if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
    if (!*row) return Ok();
    auto shared = std::make_shared<Task>();
    Task& t = *shared;
    t.ID.assign(st->TextView(0));
    t.Title.assign(st->TextView(1));
    t.State.assign(st->TextView(2));
    t.Assignment.assign(st->TextView(3));
    t.Repository.assign(st->TextView(4));
    t.FoldedInto.assign(st->TextView(5));
    t.ReservedFor.assign(st->TextView(6));
    t.CreatedAt = unstampOrZero(st->TextView(7));
    t.UpdatedAt = unstampOrZero(st->TextView(8));
    t.LastAttempt.assign(st->TextView(9));
    // The column is NULL for a task that has not ended or has no fitting event. Then, as with a
    // stamp that cannot be parsed, no entry is made, and deriveStep falls back on the task's
    // UpdatedAt.
    if (!st->IsNull(10)) {
      if (auto end = unstamp(st->TextView(10))) in.ends[t.ID] = *end;
    }
    const std::string id = t.ID;
    in.tasks[id] = std::move(shared);
  }
}

// Works as readTasks does, except that a row scanRequest cannot read fails the whole read. The
// column list and scanRequest must agree on the order of the columns.
Status readQuestions(store::Db& q, const std::string& plan, const std::vector<int64_t>& ids, planInputs& in) {
  const std::string what = fmt::format("work: reading {}'s questions", plan);
  auto list = json::Encode(ids);
  if (!list) return ::kesh::Fail(Wrap(std::move(list).error(), what));
  static const std::string sql =
      fmt::format("SELECT {} FROM human_requests WHERE id IN (SELECT value FROM json_each(?))", kRequestColumns);
  auto st = q.Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, *list);
  for (;;) {
    auto row = st->Step();
    if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
    if (!*row) return Ok();
    auto r = scanRequest(*st);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
    const int64_t id = r->ID;
    in.questions[id] = std::make_shared<const HumanRequest>(std::move(*r));
  }
}

// Steps' stored-order places by key, viewing the keys of the views, which
// must neither move nor change while it is used. The first step of a key
// keeps it.
using stepPlaces = std::unordered_map<std::string_view, size_t>;

// The map points into the keys where they lie. A short string keeps its characters inside the
// object itself, so growing the vector, which moves the strings, would leave these views dangling.
stepPlaces placesOf(const std::vector<StepView>& views) {
  stepPlaces index;
  index.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) index.emplace(views[i].Step.Key, i);
  return index;
}

// The plan's order read straight into the After lists of the steps it
// names; rows of no step are dropped, as computeViews drops them.
Status readOrderInto(store::Db& q, std::string_view plan, const stepPlaces& index, std::vector<StepView>& views) {
  auto failed = [&](Error e) {
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s order", plan)));
  };
  auto st = q.Prepare("SELECT step_key, after_key FROM plan_edges WHERE plan_id = ? ORDER BY step_key, after_key");
  if (!st) return failed(std::move(st).error());
  st->Bind(1, plan);
  for (;;) {
    auto row = st->Step();
    if (!row) return failed(std::move(row).error());
    if (!*row) return Ok();
    // Only the waiting side has to be a known step. An after_key that names no step still goes
    // into After, so the view shows what is stored, and is passed over when places are looked up.
    auto at = index.find(st->TextView(0));
    if (at != index.end()) views[at->second].Step.After.emplace_back(st->TextView(1));
  }
}

// The derivation over view.Steps in stored order, each holding its stored
// step and its After list; `index` is placesOf(view.Steps).
void deriveViewInPlace(PlanView& view, const stepPlaces& index, const planInputs& in);

}  // namespace

// The placeholders are filled in once per process. fmt::runtime puts off the check of the format
// string until then, so a stray brace added to the query would show only when this first runs.
const std::string& planTaskQuery() {
  static const std::string sql = fmt::format(fmt::runtime(kTaskQuery), endedPlaceholders());
  return sql;
}

// After derivation the start gate no longer sits in Steps, so it is looked for separately and
// first. The view comes back as a copy; when the flag is false the copy is empty and must not be
// read as a step.
std::pair<StepView, bool> PlanView::Step(std::string_view key) const {
  if (SetInMotion && SetInMotion->Step.Key == key) return {*SetInMotion, true};
  for (const StepView& v : Steps)
    if (v.Step.Key == key) return {v, true};
  return {StepView{}, false};
}

// The carried memo wins. Otherwise the caller's own is used, which must outlive the returned
// pointer.
deriveMemo* withDeriveMemo(deriveMemo* carried, deriveMemo& own) { return carried ? carried : &own; }

// Borrows the memo handed in, or makes one that lives and dies with this object. In the second
// case a pointer taken from get() must not be kept longer than the memoRef.
memoRef::memoRef(deriveMemo* carried) : memo_(carried) {
  if (!memo_) {
    owned_ = std::make_unique<deriveMemo>();
    memo_ = owned_.get();
  }
}

memoRef memoOf(deriveMemo* carried) { return memoRef(carried); }

// A hit returns a copy of the kept view without touching the database, and nothing here checks
// whether rows changed since. A memo therefore fits a stretch of work during which the plan's rows
// stay the same. Failed reads return before the memo is written, so the next call tries again.
Result<PlanView> deriveView(store::Db& q, std::string_view plan, deriveMemo* memo) {
  if (memo) {
    auto kept = memo->views.find(plan);
    if (kept != memo->views.end()) {
      ++memo->hits;
      return kept->second;
    }
  }
  PlanView v;
  KESH_ASSIGN_OR_RETURN(v.Plan, loadPlanRow(q, plan));
  // Read straight into the views: a step is a large record to move twice.
  std::vector<StepView>& views = v.Steps;
  // The loader asks for a fresh slot per row. A slot's reference holds only until the next one is
  // added, since growth may move the earlier views.
  KESH_TRY(loadPlanStepsInto(q, plan, [&]() -> PlanStep& { return views.emplace_back().Step; }));
  // Built only after the last step is loaded, because the index views the keys in place. Filling
  // the After lists afterwards changes no key and moves no view.
  const stepPlaces index = placesOf(views);
  KESH_TRY(readOrderInto(q, plan, index, views));
  std::vector<std::string> task_ids;
  std::vector<int64_t> request_ids;
  for (const StepView& s : views) {
    if (!s.Step.TaskID.empty()) task_ids.push_back(s.Step.TaskID);
    // Zero stands for a step with no question, so only positive ids are looked up.
    if (s.Step.RequestID > 0) request_ids.push_back(s.Step.RequestID);
  }
  planInputs in;
  const std::string id(plan);
  if (!task_ids.empty()) KESH_TRY(readTasks(q, id, task_ids, in));
  if (!request_ids.empty()) KESH_TRY(readQuestions(q, id, request_ids, in));
  deriveViewInPlace(v, index, in);
  if (memo) {
    ++memo->derivations;
    memo->views.emplace(id, v);
  }
  return v;
}

PlanView computeView(const Plan& plan, std::vector<PlanStep> steps,
                     std::map<std::string, std::vector<std::string>> edges, const planInputs& in) {
  std::vector<StepView> views(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) views[i].Step = std::move(steps[i]);
  return computeViews(plan, std::move(views), std::move(edges), in);
}

// The edges given replace whatever After lists the steps arrived with; a step without an entry
// ends up with an empty list. The index is made after the steps have settled in the view, for it
// points into them.
PlanView computeViews(const Plan& plan, std::vector<StepView> steps,
                      std::map<std::string, std::vector<std::string>> edges, const planInputs& in) {
  PlanView view;
  view.Plan = plan;
  view.Steps = std::move(steps);
  const stepPlaces index = placesOf(view.Steps);
  for (StepView& v : view.Steps) {
    auto e = edges.find(v.Step.Key);
    v.Step.After = e == edges.end() ? std::vector<std::string>{} : std::move(e->second);
  }
  deriveViewInPlace(view, index, in);
  return view;
}

namespace {

void deriveViewInPlace(PlanView& view, const stepPlaces& index, const planInputs& in) {
  const Plan& plan = view.Plan;
  view.Derived = true;
  // Derived in place in stored order; the start gate is taken out after.
  std::vector<StepView>& views = view.Steps;
  // Holds the stored places of each step's known predecessors. A key that matches no step adds no
  // place, so it cannot hold the step back.
  std::vector<std::vector<size_t>> before(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    std::vector<std::string>& after = views[i].Step.After;
    // Sorting makes the order of OpenBefore, and so of the "blocked by" text, depend on the keys
    // and not on how the edges were supplied.
    std::sort(after.begin(), after.end());
    for (const std::string& key : after) {
      auto b = index.find(key);
      if (b != index.end()) before[i].push_back(b->second);
    }
  }
  // Shared by the deriveStep calls below and indexed by stored place. A mark is useful only if it
  // is set before the followers are visited, which is what the order of the loop provides.
  std::vector<bool> ended(views.size(), false);
  const repositoryMatch sameRepository(plan.Repository);
  for (size_t i : topoOrderOf(before)) deriveStep(before[i], views, ended, plan, views[i], in, sameRepository);
  // This must wait until the steps are derived: erasing an element shifts later ones, while
  // before, ended and index still speak of the old places. The loop stops at once because the
  // erase invalidates its iterator.
  for (auto it = views.begin(); it != views.end(); ++it) {
    if (isStartGate(it->Step)) {
      view.SetInMotion = std::move(*it);
      views.erase(it);
      break;
    }
  }
  for (const StepView& v : views) {
    if (v.Step.RemovedAt) continue;
    ++view.Total;
    if (v.Ended) ++view.Ended;
  }
  // Total must be positive, or a plan with no live steps would count as done. The state matters as
  // well: in a stopped plan the open steps are marked ended, so two of two can be ended without
  // the plan being done.
  view.Done = plan.State == "in_motion" && view.Total > 0 && view.Ended == view.Total;
}

}  // namespace

// The places in index must be smaller than the number of steps, since topoOrderOf uses them as
// positions without checking.
std::vector<std::vector<size_t>> predecessorPlaces(const std::vector<PlanStep>& steps,
                                                   const std::map<std::string, size_t>& index) {
  std::vector<std::vector<size_t>> before(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    before[i].reserve(steps[i].After.size());
    for (const std::string& key : steps[i].After) {
      auto b = index.find(key);
      if (b != index.end()) before[i].push_back(b->second);
    }
  }
  return before;
}

std::vector<size_t> topoOrder(const std::vector<PlanStep>& steps, const std::map<std::string, size_t>& index) {
  return topoOrderOf(predecessorPlaces(steps, index));
}

// Counts what each place still waits for and releases followers as places are taken. With before =
// {{2}, {}, {}} the counts are 1, 0, 0, so 1 and 2 are free; 1 goes first, then 2, which frees 0,
// giving 1, 2, 0. The result holds each place once, cycles or not.
std::vector<size_t> topoOrderOf(const std::vector<std::vector<size_t>>& before) {
  const size_t n = before.size();
  std::vector<int> waiting(n, 0);
  std::vector<std::vector<size_t>> followers(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t b : before[i]) {
      // A predecessor listed twice is harmless: it adds two to the count and two entries to
      // followers, so taking it brings the count back down by two.
      ++waiting[i];
      followers[b].push_back(i);
    }
  }
  std::vector<size_t> queue;
  for (size_t i = 0; i < n; ++i)
    if (waiting[i] == 0) queue.push_back(i);
  std::vector<size_t> order;
  order.reserve(n);
  std::vector<bool> taken(n, false);
  while (!queue.empty()) {
    // The lowest stored place among the free steps goes first.
    auto low = std::min_element(queue.begin(), queue.end());
    const size_t at = *low;
    queue.erase(low);
    order.push_back(at);
    taken[at] = true;
    for (size_t f : followers[at])
      if (--waiting[f] == 0) queue.push_back(f);
  }
  // What is left sits on a cycle or behind one and never reached zero. It is added in stored order
  // so that such steps are still derived; the one visited first finds its predecessor not yet
  // ended.
  for (size_t i = 0; i < n; ++i)
    if (!taken[i]) order.push_back(i);
  return order;
}

repositoryMatch::repositoryMatch(std::string_view planRepository) : plan_(RepositoryKey(planRepository)) {}

bool repositoryMatch::operator()(std::string_view taskRepository) const {
  // Without a key for the plan nothing matches, not even a task whose own repository is empty.
  if (plan_.empty()) return false;
  // A plan's tasks mostly share one repository, so the last key is kept.
  if (!last_ || last_->first != taskRepository) last_.emplace(std::string(taskRepository), RepositoryKey(taskRepository));
  return last_->second == plan_;
}

// The view v must be an element of views, and the steps in before should have been derived
// already. Fields are added to, not reset, so v should arrive fresh: a second pass would list its
// open predecessors twice.
void deriveStep(const std::vector<size_t>& before, const std::vector<StepView>& views, std::vector<bool>& ended,
                const Plan& plan, StepView& v, const planInputs& in, const repositoryMatch& sameRepository) {
  const PlanStep& step = v.Step;
  v.ID = step.ID();
  // Leaves the ended mark unset. That does no harm, since followers skip a removed predecessor
  // before they look at its mark.
  if (step.RemovedAt) {
    v.State = "removed";
    return;
  }
  // The position in views is also the position in ended, so a copy of the view passed as v would
  // give a meaningless place.
  const size_t self = static_cast<size_t>(&v - views.data());
  std::optional<Time> latest;
  for (size_t b : before) {
    const StepView& p = views[b];
    if (p.Step.RemovedAt) continue;
    if (ended[b]) {
      // Keeps the latest end among the predecessors. One that ended without a known time does not
      // block, but adds nothing here.
      const std::optional<Time>& at = p.EndedAt;
      if (at && (!latest || *at > *latest)) latest = at;
    } else {
      v.OpenBefore.push_back(plan.ID + "/" + p.Step.Key);
    }
  }
  const bool started = plan.StartedAt && plan.State != "draft";
  const bool gate = isStartGate(step);
  std::shared_ptr<const HumanRequest> q;
  if (step.RequestID > 0) {
    auto it = in.questions.find(step.RequestID);
    if (it != in.questions.end()) q = it->second;
  }
  // Normally a step is ready from its last predecessor's end, or from the plan's start if there is
  // none. The start gate is answered before the plan starts, so it counts from when its question
  // was asked: asked two hours in, a draft's gate is ready since then. The time may stay empty.
  std::optional<Time> readyAt = latest;
  if (gate && q && q->AskedAt != Time{}) readyAt = q->AskedAt;
  if (!readyAt) readyAt = plan.StartedAt;
  // The start gate is exempt from needing a plan in motion; otherwise a draft could never ask to
  // be started.
  const bool ready = v.OpenBefore.empty() && (plan.State == "in_motion" || gate);
  if (ready) {
    v.Ready = true;
    if (step.Kind != "task") v.ReadySince = readyAt;
  }
  // Sets the view's flag and the shared mark together, since the totals read one and the followers
  // read the other. Without a time the step is still ended.
  auto ends = [&](std::optional<Time> at) {
    v.Ended = true;
    ended[self] = true;
    if (at) v.EndedAt = at;
  };

  const std::string& kind = step.Kind;
  if (kind == "gate") {
    if (!q) {
      v.State = "not ready";
    } else {
      v.Question = q;
      // Approve is tested first, so it wins if both options were chosen. Any answer but approve
      // leaves the step not ended, and its followers stay held.
      if (q->Answered() && chose(*q, "approve")) {
        v.State = "done";
        ends(q->AnsweredAt);
      } else if (q->Answered() && chose(*q, "revise")) {
        v.State = "open — revise: «" + q->Answer + "»";
      } else if (q->Answered()) {
        v.State = "stopped";
      } else {
        v.State = "waiting on you";
        v.Next = "answer " + v.ID;
      }
    }
  } else if (kind == "task") {
    // A step with no task id and one whose task has no row both read as "not filed". Such a step
    // keeps the readiness worked out from the plan, as there is no task state to replace it.
    auto it = step.TaskID.empty() ? in.tasks.end() : in.tasks.find(step.TaskID);
    if (it == in.tasks.end()) {
      v.State = "not filed";
    } else {
      const Task& t = *it->second;
      v.Task = it->second;
      std::string assigned = ToLower(TrimSpace(t.Assignment));
      // Only the view's copy of the lane changes. An assignment in the plan's own repository
      // replaces the lane typed on the step, the same rule filedLane applies.
      if (!assigned.empty() && sameRepository(t.Repository)) v.Step.Lane = std::move(assigned);
      // The task's own state overrides the readiness worked out above, even while a predecessor is
      // open.
      v.Ready = t.State == "ready";
      auto end = in.ends.find(t.ID);
      const Time endAt = end == in.ends.end() ? t.UpdatedAt : end->second;
      const std::string& s = t.State;
      if (s == "active") {
        v.State = "in hand";
      } else if (s == "failed") {
        v.State = "failed";
        // A failed task has an end time but is not ended in the plan's sense: ends is not called,
        // so followers keep it in OpenBefore.
        v.EndedAt = endAt;
        v.FailedAt = endAt;
      } else if (s == "folded") {
        v.State = "waits on Mirel · folded into " + t.FoldedInto;
        v.FoldedInto = t.FoldedInto;
        v.FailedAt = endAt;
      } else if (s == "blocked") {
        v.State = v.OpenBefore.empty() ? std::string("blocked") : "blocked by " + Join(v.OpenBefore, ", ");
      } else if (s == "declined") {
        v.State = "declined";
        v.FailedAt = endAt;
      } else if (s == "completed") {
        v.State = "done";
        ends(endAt);
      } else if (s == "waiting_for_human") {
        v.State = "waiting on you";
      } else {
        // States without wording of their own, such as "ready", are shown as stored.
        v.State = s;
      }
    }
  } else if (kind == "check") {
    if (!q) {
      v.State = "not ready";
    } else {
      v.Question = q;
      // Only an answer that came from the watched event completes a check. One given by a person
      // leaves it "stopped" and its followers waiting.
      if (q->Answered() && q->AnsweredVia == "event") {
        v.State = "done";
        ends(q->AnsweredAt);
      } else if (q->Answered()) {
        v.State = "stopped";
      } else {
        v.State = fmt::format("watching {} for {}", step.Check.URL.empty() ? "its pull request" : step.Check.URL,
                              step.Check.State.empty() ? "its state" : step.Check.State);
      }
    }
  } else if (kind == "launch") {
    if (q) v.Question = q;
    if (step.ObservedAt) {
      v.State = "done";
      ends(step.ObservedAt);
    } else if (ready) {
      const bool blank = TrimSpace(step.Lane).empty();
      v.State = "run " + (blank ? std::string("nobody yet") : step.Lane) + " here";
      v.Next = "start " + (step.Lane.empty() ? std::string("an agent") : step.Lane) + " in the plan's repository";
    } else {
      v.State = "not ready";
    }
  } else if (kind == "handoff") {
    if (step.SuppliedAt) {
      v.State = "done";
      ends(step.SuppliedAt);
    } else if (ready) {
      v.State = "waiting on you";
      v.Next = "supply " + v.ID;
    } else {
      v.State = "not ready";
    }
  } else if (kind == "milestone") {
    if (!v.OpenBefore.empty() || !started) {
      v.State = "not reached";
    } else {
      v.State = "reached";
      // A milestone has no outside trigger: it ends as soon as nothing before it is open and the
      // plan has started. A stored ReachedAt wins; otherwise the time is that of the last
      // predecessor, or the plan's start when it has none.
      ends(step.ReachedAt ? step.ReachedAt : readyAt);
    }
  }

  // Stopping a plan closes what was still open, and the stop time replaces an end time such as a
  // failed task's. Since the step is then marked ended, a milestone after it in a plan that had
  // started finds nothing open and reads "reached", at the stop time.
  if (plan.State == "stopped" && !v.Ended) {
    v.State = plan.StartedAt ? "stopped" : "never started";
    v.Next.clear();
    v.Ready = false;
    v.ReadySince.reset();
    v.EndedAt.reset();
    v.Ended = true;
    ended[self] = true;
    if (plan.StoppedAt) v.EndedAt = plan.StoppedAt;
  }
}

// With the task in the plan's repository, " Builder " gives "builder". A blank assignment, or a
// task in another repository, gives back the typed lane unchanged.
std::string filedLane(std::string_view planRepository, std::string_view taskRepository, std::string_view assignment,
                      std::string_view typedLane) {
  std::string a = ToLower(TrimSpace(assignment));
  if (!a.empty() && SameRepository(taskRepository, planRepository)) return a;
  return std::string(typedLane);
}

// Answers the lane question for one step without deriving the plan. A step with no task, or whose
// task has no row, keeps its typed lane.
Result<std::string> loadFiledLane(store::Db& q, std::string_view planRepository, const PlanStep& step) {
  if (step.TaskID.empty()) return step.Lane;
  const std::string what = fmt::format("work: reading who {} is for", step.TaskID);
  auto st = q.Prepare("SELECT COALESCE(repository, ''), assignment FROM tasks WHERE id = ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, step.TaskID);
  auto row = st->Step();
  if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
  if (!*row) return step.Lane;
  // The text views belong to the current row, so the lane is made into its own string before the
  // statement is reset.
  std::string lane = filedLane(planRepository, st->TextView(0), st->TextView(1), step.Lane);
  st->Reset();
  return lane;
}

// Tells "no such step" apart from a failed read. A malformed id, a refusal such as an unknown
// plan, and a key the plan lacks give an empty optional; any other error is passed on.
Result<std::optional<StepView>> stepViewOf(store::Db& q, deriveMemo* memo, std::string_view id) {
  const StepID split = SplitStepID(id);
  if (!split.ok) return std::optional<StepView>();
  memoRef m = memoOf(memo);
  auto view = deriveView(q, split.plan, m.get());
  if (!view) {
    if (AsRefusal(view.error())) return std::optional<StepView>();
    return ::kesh::Fail(std::move(view).error());
  }
  auto [step, found] = view->Step(split.key);
  if (!found) return std::optional<StepView>();
  return std::optional<StepView>(std::move(step));
}

// Adds a warning to the lookup when nothing was found, because the caller will then treat the
// blocker as open and the task stays blocked. A read error returns before the warning.
Result<std::optional<StepView>> stepView(const SQLite& s, store::Db& q, deriveMemo* memo, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> v, stepViewOf(q, memo, id));
  if (!v) {
    s.warnf(fmt::format("kesh: the step blocker {} names no step this store holds, so it is read as open",
                        Quote(id)));
  }
  return v;
}

}  // namespace kesh::work
