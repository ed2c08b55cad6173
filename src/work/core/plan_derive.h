#pragma once
// A plan's view, derived afresh from its stored rows whenever it is read:
// each step's state line, its ended and ready flags, its times, the steps
// still open before it and what is to be done next. Nothing of a step's
// progress is stored.
//
// A derivation takes no lock; consistency between its reads comes from the
// caller's transaction. A deriveMemo belongs to one read request and its
// thread; it is not safe to share between threads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "work/core/plan_model.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// A plan with what is derived from it. The plan's own keys stand in the
// view's JSON.
struct PlanView {
  ::kesh::work::Plan Plan;
  bool Done = false;
  std::vector<StepView> Steps;  // every step but the start gate, stored order
  std::optional<StepView> SetInMotion;
  int64_t Ended = 0;  // live steps ended
  int64_t Total = 0;  // live steps
  std::vector<PlanEvent> Events;
  bool Derived = false;
  std::optional<Time> AmendedAt;
  std::string StoppedBy;
  std::string AmendedBySession;
  std::optional<PlanLink> ReplacedBy;
  std::optional<PlanLink> Replaces;
  bool NeverStarted = false;
  std::string Branch;
  std::vector<std::string> BranchMerged;
  std::string BranchPR;
  // A verb's or a listing's extras, never written.
  std::vector<Answered> Closed;
  std::optional<HumanRequest> DraftGate;
  bool Sorted = false;
  bool Changed = false;
  bool StepChanged = false;
  std::optional<OrderChange> Order;
  int64_t AmendedAfter = 0;

  // The start gate's view when its key matches, else the first step of
  // Steps with the key (removed ones included); else an empty view, false.
  std::pair<StepView, bool> Step(std::string_view key) const;
  // Step(key) when found and not removed; else the Refusal "%s has no step
  // %q.".
  [[nodiscard]] Result<StepView> live(std::string_view key) const;
};
KESH_JSON_RECORD(PlanView, KESH_INLINE(Plan), KESH_F(Done, "done"),
                 KESH_F(Steps, "steps", json::kAlwaysArray),
                 KESH_F(SetInMotion, "set_in_motion", json::kOmitEmpty), KESH_F(Ended, "ended"),
                 KESH_F(Total, "total"), KESH_F(Events, "events", json::kOmitEmpty),
                 KESH_F(Derived, "derived"),
                 KESH_F(AmendedAt, "amended_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(StoppedBy, "stopped_by", json::kOmitEmpty),
                 KESH_F(AmendedBySession, "amended_by_session", json::kOmitEmpty),
                 KESH_F(ReplacedBy, "replaced_by", json::kOmitEmpty),
                 KESH_F(Replaces, "replaces", json::kOmitEmpty),
                 KESH_F(NeverStarted, "never_started", json::kOmitEmpty),
                 KESH_F(Branch, "branch", json::kOmitEmpty),
                 KESH_F(BranchMerged, "branch_merged", json::kOmitEmpty),
                 KESH_F(BranchPR, "branch_pr", json::kOmitEmpty));

inline constexpr std::string_view kStartGate = "set-in-motion";

// One request's derived views by plan id, so that each plan is derived at
// most once per request. Only successful derivations are kept. The counts
// are how many derivations ran and how many reads the memo answered.
struct deriveMemo {
  std::map<std::string, PlanView, std::less<>> views;
  int64_t derivations = 0;
  int64_t hits = 0;
};

// The memo a read request carries: the one it was handed, else `own`,
// which the request keeps for its whole life.
deriveMemo* withDeriveMemo(deriveMemo* carried, deriveMemo& own);
// A memo for one operation: the carried one, else a fresh one this handle
// owns and that lasts as long as the caller keeps the handle.
class memoRef {
 public:
  explicit memoRef(deriveMemo* carried);
  deriveMemo* get() const { return memo_; }
  deriveMemo* operator->() const { return memo_; }

 private:
  std::unique_ptr<deriveMemo> owned_;
  deriveMemo* memo_;
};
memoRef memoOf(deriveMemo* carried);

// What deriveView reads beside the plan's rows, looked up by id.
struct planInputs {
  std::unordered_map<std::string, std::shared_ptr<const Task>> tasks;
  std::unordered_map<std::string, Time> ends;  // the ended tasks' end times
  std::map<int64_t, std::shared_ptr<const HumanRequest>> questions;
};

// The task query of a derivation: the ended states, then the task ids as
// one JSON array.
const std::string& planTaskQuery();

// The plan's view, from at most five queries through q (plan, steps,
// edges, tasks with their end times, questions); with a memo, a kept view
// is returned at once and a new one kept. Errors: loadPlanRow's (a missing
// plan is the refusal "there is no plan %s."), loadPlanSteps',
// loadPlanEdges', "work: reading %s's tasks: %w", "work: reading %s's
// questions: %w".
[[nodiscard]] Result<PlanView> deriveView(store::Db& q, std::string_view plan, deriveMemo* memo);
// The view of rows already read; no store access.
PlanView computeView(const Plan& plan, std::vector<PlanStep> steps,
                     std::map<std::string, std::vector<std::string>> edges,
                     const planInputs& in);
// computeView over views that hold only their stored steps.
PlanView computeViews(const Plan& plan, std::vector<StepView> steps,
                      std::map<std::string, std::vector<std::string>> edges, const planInputs& in);
// The stored-order indexes in the order the steps are derived: among the
// steps whose predecessors are placed, the lowest index first; steps on or
// after a cycle last, ascending.
std::vector<size_t> topoOrder(const std::vector<PlanStep>& steps,
                              const std::map<std::string, size_t>& index);
// Each step's After list as stored-order places, keys of no step dropped.
std::vector<std::vector<size_t>> predecessorPlaces(const std::vector<PlanStep>& steps,
                                                   const std::map<std::string, size_t>& index);
// topoOrder over predecessorPlaces.
std::vector<size_t> topoOrderOf(const std::vector<std::vector<size_t>>& before);
// Whether a task's repository is the plan's, as SameRepository.
class repositoryMatch {
 public:
  explicit repositoryMatch(std::string_view planRepository);
  bool operator()(std::string_view taskRepository) const;

 private:
  std::string plan_;
  mutable std::optional<std::pair<std::string, std::string>> last_;
};
// A gate step's state, next action and end from the question it asks
// (null: not asked yet, "not ready"); v.Question holds q afterwards. True
// when the answer ended the step.
bool deriveGateState(StepView& v, std::shared_ptr<const HumanRequest> q);

// One step's view, derived in place in `v` (one of `views`, holding its
// stored step); `before` is its predecessors' places. Marks its place in
// `ended` when it ends. `views` holds the views derived so far at their
// stored-order places.
void deriveStep(std::span<const size_t> before, const std::vector<StepView>& views, std::vector<bool>& ended,
                const Plan& plan, StepView& v, const planInputs& in, const repositoryMatch& sameRepository);
// The task's assignment, trimmed and lower-cased, when it is set and the
// task is in the plan's repository; else the lane the plan typed.
std::string filedLane(std::string_view planRepository, std::string_view taskRepository,
                      std::string_view assignment, std::string_view typedLane);
// filedLane for the step's task as stored; the typed lane without a task
// row. Error: "work: reading who %s is for: %w".
[[nodiscard]] Result<std::string> loadFiledLane(store::Db& q, std::string_view planRepository,
                                                const PlanStep& step);
// The step's view through the memo (none: a memo of its own); none for an
// id that is no step id, a plan that cannot be derived with a refusal, or
// a key the plan lacks.
[[nodiscard]] Result<std::optional<StepView>> stepViewOf(store::Db& q, deriveMemo* memo,
                                                         std::string_view id);
// stepViewOf, writing the store's warning when the step is not found.
[[nodiscard]] Result<std::optional<StepView>> stepView(const Core& s, store::Db& q,
                                                       deriveMemo* memo, std::string_view id);

// stepViewOf, but none for a step removed from its plan.
[[nodiscard]] Result<std::optional<StepView>> liveStepViewOf(store::Db& q, deriveMemo* memo, std::string_view id);

}  // namespace kesh::work
