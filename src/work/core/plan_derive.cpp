/*
 * Works out the present state of a plan's steps from stored rows: the steps, their order, their
 * tasks and their questions. deriveView reads the rows, while computeViews is handed them; both
 * end in deriveViewInPlace, which turns After keys into places, puts predecessors first and calls
 * deriveStep on each step. The `ended` flags carry results from a step to its followers, so that
 * order matters. Nothing derived is written back to the store, but a deriveMemo can keep whole
 * views for reuse. The functions at the end answer for single steps and lanes.
 */
#include "work/core/plan_derive.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <span>
#include <utility>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/core.h"
#include "work/core/words.h"

namespace kesh::work {

namespace {

// The kind is tested too, so a step of another kind that bears this key stays an ordinary step.
bool isStartGate(const PlanStep& s) { return s.Key == kStartGate && std::string_view(s.Kind) == "gate"; }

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

// Fills in.tasks and in.ends with one query. An id without a row is simply absent afterwards,
// which deriveStep shows as "not filed".
Status readTasks(store::Db& q, const std::string& plan, const std::vector<std::string>& ids, planInputs& in) {
  const std::string what = fmt::format("work: reading {}'s tasks", plan);
  // The ids travel as one JSON parameter, so the statement text is the same for any number of
  // them.
  auto list = json::Encode(ids);
  if (!list) return ::kesh::Fail(Wrap(std::move(list).error(), what));
  auto st = q.Prepare(planTaskQuery());
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // The ended states take the first parameters and the id list the next one: three states fill 1
  // to 3 and the list is 4. endedPlaceholders must therefore give as many places as endedStates
  // has entries.
  int n = 1;
  for (const std::string& s : endedStates()) st->Bind(n++, s);
  st->Bind(n, *list);
  in.tasks.reserve(ids.size());
  stampReader stamps;
  return store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        auto shared = std::make_shared<Task>();
        Task& t = *shared;
        setText(t.ID, row.TextView(0));
        setText(t.Title, row.TextView(1));
        setText(t.State, row.TextView(2));
        setText(t.Assignment, row.TextView(3));
        setText(t.Repository, row.TextView(4));
        setText(t.FoldedInto, row.TextView(5));
        setText(t.ReservedFor, row.TextView(6));
        t.CreatedAt = stamps.orZero(row.TextView(7));
        t.UpdatedAt = stamps.orZero(row.TextView(8));
        setText(t.LastAttempt, row.TextView(9));
        // NULL reads as empty text, which has no time.
        if (auto end = stamps.read(row.TextView(10))) in.ends.insert_or_assign(t.ID, *end);
        // Held by shared pointer, so copies of a view, the memo's included, point to the same
        // Task.
        in.tasks.insert_or_assign(t.ID, std::move(shared));
      },
      what);
}

Status readQuestions(store::Db& q, const std::string& plan, const std::vector<int64_t>& ids, planInputs& in) {
  const std::string what = fmt::format("work: reading {}'s questions", plan);
  auto list = json::Encode(ids);
  if (!list) return ::kesh::Fail(Wrap(std::move(list).error(), what));
  static const std::string sql =
      fmt::format("SELECT {} FROM human_requests WHERE id IN (SELECT value FROM json_each(?))", kRequestColumns);
  auto st = q.Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, *list);
  return store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        auto r = scanRequest(row);
        if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
        // Taken out before *r is moved from.
        const int64_t id = r->ID;
        in.questions[id] = std::make_shared<const HumanRequest>(std::move(*r));
        return Ok();
      },
      what);
}

// Steps' stored-order places by key, viewing the keys of the views, which
// must neither move nor change while it is used. The first step of a key
// keeps it. Open addressing over one array: no allocation for each key.
class stepPlaces {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  explicit stepPlaces(const std::vector<StepView>& views) : views_(views) {
    // A power of two, so that the mask in slotOf works as a remainder, and at least twice the
    // number of steps: 5 steps give 16 slots. Being at most half full, the table always has an
    // empty slot to end a search.
    size_t size = 8;
    while (size < 2 * views.size()) size *= 2;
    slots_.assign(size, kNone);
    for (size_t i = 0; i < views.size(); ++i) {
      size_t& slot = slots_[slotOf(views[i].Step.Key)];
      if (slot == kNone) slot = i;
    }
  }
  // The place of the first step with the key; kNone for none.
  size_t find(std::string_view key) const { return slots_[slotOf(key)]; }

 private:
  // The slot holding the key, else the empty slot where it would go.
  size_t slotOf(std::string_view key) const {
    const size_t mask = slots_.size() - 1;
    // Linear probing: a slot held by another key sends the search to the next one, wrapping at the
    // end. Entries are never removed, so meeting an empty slot proves the key absent.
    for (size_t h = std::hash<std::string_view>{}(key) & mask;; h = (h + 1) & mask) {
      const size_t slot = slots_[h];
      if (slot == kNone || views_[slot].Step.Key == key) return h;
    }
  }

  const std::vector<StepView>& views_;
  std::vector<size_t> slots_;
};

// The plan's order read straight into the After lists of the steps it
// names; rows of no step are dropped, as computeViews drops them.
Status readOrderInto(store::Db& q, std::string_view plan, const stepPlaces& index, std::vector<StepView>& views) {
  auto failed = [&](Error e) {
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s order", plan)));
  };
  auto st = q.Prepare("SELECT step_key, after_key FROM plan_edges WHERE plan_id = ? ORDER BY step_key, after_key");
  if (!st) return failed(std::move(st).error());
  st->Bind(1, plan);
  if (Status read = store::EachRow(*st,
                                   [&](const store::Stmt& row) {
                                     const size_t at = index.find(row.TextView(0));
                                     if (at != stepPlaces::kNone)
                                       views[at].Step.After.emplace_back(row.TextView(1));
                                   });
      !read)
    return failed(std::move(read).error());
  return Ok();
}

// Each step's predecessor places in one flat list: step i's are
// all[start[i]] up to all[start[i + 1]]. One allocation, not one a step.
struct placeLists {
  // The leading 0 is needed: n steps then give n + 1 entries, and size() is right even for no
  // steps. The lists {}, {0}, {0, 1} are stored as start 0 0 1 3 over all 0 0 1.
  std::vector<size_t> start{0};
  std::vector<size_t> all;
  size_t size() const { return start.size() - 1; }
  std::span<const size_t> of(size_t i) const { return {all.data() + start[i], start[i + 1] - start[i]}; }
};

std::vector<size_t> topoOrderOfLists(const placeLists& before);

// The derivation over view.Steps in stored order, each holding its stored
// step and its After list; `index` is over view.Steps.
void deriveViewInPlace(PlanView& view, const stepPlaces& index, const planInputs& in);

}  // namespace

const std::string& planTaskQuery() {
  static const std::string sql = fmt::format(fmt::runtime(kTaskQuery), endedPlaceholders());
  return sql;
}

// The start gate is tried apart because deriveViewInPlace takes it out of Steps. The answer is a
// copy, so it stays usable after the view is gone.
std::pair<StepView, bool> PlanView::Step(std::string_view key) const {
  if (SetInMotion && SetInMotion->Step.Key == key) return {*SetInMotion, true};
  for (const StepView& v : Steps)
    if (v.Step.Key == key) return {v, true};
  return {StepView{}, false};
}

deriveMemo* withDeriveMemo(deriveMemo* carried, deriveMemo& own) { return carried ? carried : &own; }

// With nothing carried it owns a new memo that ends with this memoRef. A carried memo is only
// pointed to and must live longer.
memoRef::memoRef(deriveMemo* carried) : memo_(carried) {
  if (!memo_) {
    owned_ = std::make_unique<deriveMemo>();
    memo_ = owned_.get();
  }
}

memoRef memoOf(deriveMemo* carried) { return memoRef(carried); }

// A kept view comes back as it was first derived. Nothing here drops it when the store changes, so
// a memo carried across a write to the plan, its tasks or its questions gives the old state.
// Failures are not kept, and the next call reads again.
Result<PlanView> deriveView(store::Db& q, std::string_view plan, deriveMemo* memo) {
  if (memo) {
    auto kept = memo->views.find(plan);
    if (kept != memo->views.end()) {
      ++memo->hits;
      return kept->second;
    }
  }
  PlanView v;
  int64_t count = 0;
  KESH_ASSIGN_OR_RETURN(v.Plan, loadPlanRow(q, plan, count));
  // Read straight into the views: a step is a large record to move twice,
  // or on every growth of the list.
  std::vector<StepView>& views = v.Steps;
  // The count only sets room aside; the steps actually read decide the length.
  if (count > 0) views.reserve(static_cast<size_t>(count));
  KESH_TRY(loadPlanStepsInto(q, plan, [&]() -> PlanStep& { return views.emplace_back().Step; }));
  // Built after the last step is in, since it views keys inside `views` and a growing list would
  // move them.
  const stepPlaces index(views);
  KESH_TRY(readOrderInto(q, plan, index, views));
  std::vector<std::string> task_ids;
  std::vector<int64_t> request_ids;
  for (const StepView& s : views) {
    if (!s.Step.TaskID.empty()) task_ids.push_back(s.Step.TaskID);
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

// Runs the same derivation without a store. `edges` alone decides the order: an After list that a
// step arrives with is replaced, and is left empty when the map has no entry for its key.
PlanView computeViews(const Plan& plan, std::vector<StepView> steps,
                      std::map<std::string, std::vector<std::string>> edges, const planInputs& in) {
  PlanView view;
  view.Plan = plan;
  view.Steps = std::move(steps);
  const stepPlaces index(view.Steps);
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
  placeLists before;
  size_t edges = 0;
  for (const StepView& v : views) edges += v.Step.After.size();
  before.start.reserve(views.size() + 1);
  before.all.reserve(edges);
  for (StepView& v : views) {
    std::vector<std::string>& after = v.Step.After;
    // Sorted here so that After, and OpenBefore which follows it, come out in key order whatever
    // order the edges were given in.
    std::sort(after.begin(), after.end());
    for (const std::string& key : after) {
      const size_t b = index.find(key);
      // A key that names no step stays in After but blocks nothing.
      if (b != stepPlaces::kNone) before.all.push_back(b);
    }
    before.start.push_back(before.all.size());
  }
  std::vector<bool> ended(views.size(), false);
  const repositoryMatch sameRepository(plan.Repository);
  // deriveStep looks up the flags and end times of its predecessors, so these have to be derived
  // earlier in the loop.
  for (size_t i : topoOrderOfLists(before))
    deriveStep(before.of(i), views, ended, plan, views[i], in, sameRepository);
  // Erasing the gate shifts the steps behind it, so the places in `index` and `before` no longer
  // hold after this loop.
  for (auto it = views.begin(); it != views.end(); ++it) {
    if (isStartGate(it->Step)) {
      view.SetInMotion = std::move(*it);
      views.erase(it);
      break;
    }
  }
  // The start gate is already out and removed steps are passed over: of 4 steps with one removed
  // and the other 3 ended, Total and Ended are both 3. A plan with nothing left to count is not
  // done.
  for (const StepView& v : views) {
    if (v.Step.RemovedAt) continue;
    ++view.Total;
    if (v.Ended) ++view.Ended;
  }
  view.Done = plan.State == "in_motion" && view.Total > 0 && view.Ended == view.Total;
}

}  // namespace

// Keys missing from the index are dropped, so a list here may be shorter than the After it comes
// from.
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

std::vector<size_t> topoOrderOf(const std::vector<std::vector<size_t>>& before) {
  placeLists lists;
  lists.start.reserve(before.size() + 1);
  for (const std::vector<size_t>& b : before) {
    lists.all.insert(lists.all.end(), b.begin(), b.end());
    lists.start.push_back(lists.all.size());
  }
  return topoOrderOfLists(lists);
}

namespace {

// Kahn's algorithm on flat lists. waiting holds how many predecessors of a step have not been
// taken yet, and the step is free when that falls to 0.
std::vector<size_t> topoOrderOfLists(const placeLists& before) {
  const size_t n = before.size();
  // Each step's followers, flat like `before`, in ascending place.
  std::vector<size_t> waiting(n, 0);
  std::vector<size_t> followStart(n + 1, 0);
  // A counting sort by predecessor. For the lists {}, {0}, {0, 1} the counts are 0 2 1 0 and the
  // running sums 0 2 3 3: the followers of 0 are entries 0 and 1 (steps 1 and 2), and the follower
  // of 1 is entry 2 (step 2).
  for (size_t b : before.all) ++followStart[b + 1];
  for (size_t i = 0; i < n; ++i) followStart[i + 1] += followStart[i];
  std::vector<size_t> followers(before.all.size());
  // The next entry to fill for each step. It is a copy, because followStart still has to mark the
  // bounds in the loop that takes steps.
  std::vector<size_t> filled(followStart.begin(), followStart.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    for (size_t b : before.of(i)) {
      // A predecessor named twice is counted twice and also lists this step twice as its follower,
      // so the count still comes down to 0.
      ++waiting[i];
      followers[filled[b]++] = i;
    }
  }
  // The lowest stored place among the free steps goes first.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> free;
  for (size_t i = 0; i < n; ++i)
    if (waiting[i] == 0) free.push(i);
  std::vector<size_t> order;
  order.reserve(n);
  std::vector<bool> taken(n, false);
  while (!free.empty()) {
    const size_t at = free.top();
    free.pop();
    order.push_back(at);
    taken[at] = true;
    for (size_t k = followStart[at]; k < followStart[at + 1]; ++k)
      if (--waiting[followers[k]] == 0) free.push(followers[k]);
  }
  // Steps in a circle, or behind one, never become free. Adding them in stored order keeps every
  // place in the result exactly once; among them a predecessor may come later than its follower,
  // and deriveStep then reads it as open.
  for (size_t i = 0; i < n; ++i)
    if (!taken[i]) order.push_back(i);
  return order;
}

}  // namespace

repositoryMatch::repositoryMatch(std::string_view planRepository) : plan_(RepositoryKey(planRepository)) {}

// An empty plan key matches nothing, not even a task without a repository. last_ changes under
// this const call with no lock, so one object must not be used by several threads at once.
bool repositoryMatch::operator()(std::string_view taskRepository) const {
  if (plan_.empty()) return false;
  // A plan's tasks mostly share one repository, so the last key is kept.
  if (!last_ || last_->first != taskRepository) last_.emplace(std::string(taskRepository), RepositoryKey(taskRepository));
  return last_->second == plan_;
}

// Answers whether the gate has ended; the caller must then set its own `ended` flag, which is out
// of reach here. "approve" is tested before "revise", so an answer holding both ends the gate. Any
// other answer stops the gate without ending it, and the steps behind it stay blocked.
bool deriveGateState(StepView& v, std::shared_ptr<const HumanRequest> q) {
  if (!q) {
    v.State = "not ready";
    return false;
  }
  v.Question = std::move(q);
  const HumanRequest& asked = *v.Question;
  if (!asked.Answered()) {
    v.State = "waiting on you";
    v.Next = "answer " + v.ID;
  } else if (chose(asked, "approve")) {
    v.State = "done";
    v.Ended = true;
    v.EndedAt = asked.AnsweredAt;
    return true;
  } else if (chose(asked, "revise")) {
    v.State = "open — revise: «" + asked.Answer + "»";
  } else {
    v.State = "stopped";
  }
  return false;
}

void deriveStep(std::span<const size_t> before, const std::vector<StepView>& views, std::vector<bool>& ended,
                const Plan& plan, StepView& v, const planInputs& in, const repositoryMatch& sameRepository) {
  const PlanStep& step = v.Step;
  v.ID = step.ID();
  // Leaves before any flag is set, so a removed step does not count as ended. Its followers pass
  // over it below instead of waiting for it.
  if (step.RemovedAt) {
    v.State = "removed";
    return;
  }
  // v must be an element of `views`, since its place is found by subtracting addresses.
  const size_t self = static_cast<size_t>(&v - views.data());
  std::optional<Time> latest;
  for (size_t b : before) {
    const StepView& p = views[b];
    if (p.Step.RemovedAt) continue;
    if (ended[b]) {
      const std::optional<Time>& at = p.EndedAt;
      // Keeps the latest end, the moment the last predecessor was out of the way: ends at 09:00
      // and 11:00 give 11:00. A predecessor that ended without a time adds none.
      if (at && (!latest || *at > *latest)) latest = at;
    } else {
      v.OpenBefore.push_back(plan.ID + "/" + p.Step.Key);
    }
  }
  // Compared as views: a size check first, no length count of the words.
  const std::string_view planState = plan.State;
  const bool started = plan.StartedAt && planState != "draft";
  const bool gate = isStartGate(step);
  std::shared_ptr<const HumanRequest> q;
  if (step.RequestID > 0) {
    auto it = in.questions.find(step.RequestID);
    if (it != in.questions.end()) q = it->second;
  }
  std::optional<Time> readyAt = latest;
  // The start gate counts from when its question was asked. Otherwise the latest end before the
  // step is used, or the plan's start when there is none.
  if (gate && q && q->AskedAt != Time{}) readyAt = q->AskedAt;
  if (!readyAt) readyAt = plan.StartedAt;
  const std::string_view kind = step.Kind;
  // Only the start gate can be ready while the plan is not in motion; other steps need that state
  // even with nothing open before them.
  const bool ready = v.OpenBefore.empty() && (planState == "in_motion" || gate);
  if (ready) {
    v.Ready = true;
    if (kind != "task") v.ReadySince = readyAt;
  }
  // Sets the view's flag and the walk's flag together. Were only the first set, followers would
  // still list this step as open.
  auto ends = [&](std::optional<Time> at) {
    v.Ended = true;
    ended[self] = true;
    if (at) v.EndedAt = at;
  };

  if (kind == "gate") {
    if (deriveGateState(v, q)) ended[self] = true;
  } else if (kind == "task") {
    auto it = step.TaskID.empty() ? in.tasks.end() : in.tasks.find(step.TaskID);
    if (it == in.tasks.end()) {
      v.State = "not filed";
    } else {
      const Task& t = *it->second;
      v.Task = it->second;
      std::string assigned = ToLower(TrimSpace(t.Assignment));
      // filedLane makes the same choice for a single step, so the two belong together when one is
      // changed. A task in another repository leaves the typed lane as it is.
      if (!assigned.empty() && sameRepository(t.Repository)) v.Step.Lane = std::move(assigned);
      const std::string_view s = t.State;
      // Once a task is filed, its own state replaces the readiness worked out from the plan.
      v.Ready = s == "ready";
      auto end = in.ends.find(t.ID);
      // in.ends has no entry for a task that has not ended or whose closing event gave no time;
      // its last update is used instead.
      const Time endAt = end == in.ends.end() ? t.UpdatedAt : end->second;
      if (s == "active") {
        v.State = "in hand";
      } else if (s == "failed") {
        // Failed, folded and declined tasks get a failure time but do not go through `ends`, so
        // their followers stay blocked.
        v.State = "failed";
        v.EndedAt = endAt;
        v.FailedAt = endAt;
      } else if (s == "folded") {
        v.State = "waits on Mirel · folded into " + t.FoldedInto;
        v.FoldedInto = t.FoldedInto;
        v.FailedAt = endAt;
      } else if (s == "blocked") {
        // A task can be blocked with no open step of this plan before it; then there is nothing to
        // name.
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
        v.State = t.State;
      }
    }
  } else if (kind == "check") {
    if (!q) {
      v.State = "not ready";
    } else {
      v.Question = q;
      // A check is fulfilled only by an answer that came through an event. One given in any other
      // way stops it.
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
    // Tested before `ready`, so a launch already observed stays done even when a step before it is
    // open.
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
      // Without a stored ReachedAt the time is worked out from the predecessors, and so comes out
      // alike each time the same rows are read.
      ends(step.ReachedAt ? step.ReachedAt : readyAt);
    }
  }

  // Stands last because it overrides the state chosen above for each step that has not ended.
  // EndedAt is cleared first, as a failed task has already set it, and then takes StoppedAt if
  // there is one. Setting the flag also means that followers derived later do not list this step
  // as open.
  if (planState == "stopped" && !v.Ended) {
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

// With both repositories the same, an assignment " Builder " gives "builder". With different ones,
// or a blank assignment, the typed lane comes back unchanged.
std::string filedLane(std::string_view planRepository, std::string_view taskRepository, std::string_view assignment,
                      std::string_view typedLane) {
  std::string a = ToLower(TrimSpace(assignment));
  if (!a.empty() && SameRepository(taskRepository, planRepository)) return a;
  return std::string(typedLane);
}

Result<std::string> loadFiledLane(store::Db& q, std::string_view planRepository, const PlanStep& step) {
  if (step.TaskID.empty()) return step.Lane;
  const std::string what = fmt::format("work: reading who {} is for", step.TaskID);
  // Stays as typed when the task has no row.
  std::string lane = step.Lane;
  KESH_TRY(store::FirstRow(
      q, {"SELECT COALESCE(repository, ''), assignment FROM tasks WHERE id = ?", what},
      [&](const store::Stmt& row) {
        lane = filedLane(planRepository, row.TextView(0), row.TextView(1), step.Lane);
      },
      step.TaskID));
  return lane;
}

// Gives nothing for an id that is not a step id, for a plan whose reading is refused and for a key
// the plan lacks. Other errors are passed on, so a failed read is not taken for a missing step.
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

// Adds a warning to the empty answer of stepViewOf and still returns it as a success; treating the
// blocker as open is left to the caller.
Result<std::optional<StepView>> stepView(const Core& s, store::Db& q, deriveMemo* memo, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> v, stepViewOf(q, memo, id));
  if (!v) {
    s.warnf(fmt::format("kesh: the step blocker {} names no step this store holds, so it is read as open",
                        Quote(id)));
  }
  return v;
}

Result<std::optional<StepView>> liveStepViewOf(store::Db& q, deriveMemo* memo, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> view, stepViewOf(q, memo, id));
  // stepViewOf does return removed steps, with RemovedAt set; here they count as not found.
  if (view && view->Step.RemovedAt) return std::optional<StepView>();
  return view;
}

}  // namespace kesh::work
