#pragma once
// A project plan's records as the store keeps and returns them (the plan,
// its steps, one step's derived view, its history and the small extras the
// plan verbs carry), the rules of plan ids, step keys and the filing key of
// a step's task, and the reads that turn plan rows of work.db into these
// records. The whole plan's derived view is in plan_derive.h.
//
// Plain values and functions; the reads run on the caller's connection or
// transaction and keep nothing between calls.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "work/core/records.h"
#include "work/core/standing.h"

namespace kesh::store {
class Db;
class Stmt;
}  // namespace kesh::store

namespace kesh::work {

// ---- records ----

// A step's check: the question's pull request codec, left out when all
// four members are empty.
struct CheckCodec {
  using Type = SatisfiedBy;
  static void Encode(json::Writer& w, const SatisfiedBy& v) { json::Codec<SatisfiedBy>::Encode(w, v); }
  static Status Decode(json::DecodeState& st, const json::Value& v, SatisfiedBy& out) {
    return json::Codec<SatisfiedBy>::Decode(st, v, out);
  }
  static bool IsZero(const SatisfiedBy& v) { return v == SatisfiedBy{}; }
  static bool IsEmpty(const SatisfiedBy& v) { return v == SatisfiedBy{}; }
};

// One plans row.
struct Plan {
  std::string ID;
  std::string Title;
  std::string Goal;
  std::string DoneWhen;
  std::string State;  // "draft", "in_motion" or "stopped"
  std::string Repository;
  std::string CreatedBySession;
  std::string CreatedByAgent;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> StoppedAt;
  std::string StopReason;
  std::string Exploration;
  std::string ReplacesID;
  friend bool operator==(const Plan&, const Plan&) = default;
};
KESH_JSON_RECORD(Plan, KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(Goal, "goal", json::kOmitEmpty),
                 KESH_F(DoneWhen, "done_when", json::kOmitEmpty), KESH_F(State, "state"),
                 KESH_F(Repository, "repository"),
                 KESH_F(CreatedBySession, "created_by_session", json::kOmitEmpty),
                 KESH_F(CreatedByAgent, "created_by_agent", json::kOmitEmpty),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(UpdatedAt, "updated_at", json::kTimeNano),
                 KESH_F(StartedAt, "started_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(StoppedAt, "stopped_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(StopReason, "stop_reason", json::kOmitEmpty),
                 KESH_F(Exploration, "exploration", json::kOmitEmpty),
                 KESH_F(ReplacesID, "replaces_id", json::kOmitEmpty));

// One lane's front of task steps: those in hand and those ready.
struct LaneFront {
  std::string Lane;
  std::vector<std::string> InHand;
  std::vector<std::string> Ready;
  // The sentence asking for the front's steps one after another.
  std::string Words() const;
  friend bool operator==(const LaneFront&, const LaneFront&) = default;
};
// A lane whose front a change crowded or relieved.
struct FrontChange : LaneFront {
  bool WasCrowded = false;
  bool Crowded = false;
  friend bool operator==(const FrontChange&, const FrontChange&) = default;
};
// What a change of one step's order did.
struct OrderChange {
  std::string Step;
  std::vector<std::string> Added;    // keys newly before it
  std::vector<std::string> Removed;  // keys no longer before it
  std::vector<std::string> Freed;    // tasks no longer waiting
  friend bool operator==(const OrderChange&, const OrderChange&) = default;
};
// Whether the order itself moved; freed tasks alone do not count.
bool Changed(const std::optional<OrderChange>& c);

// One plan_steps row, with the keys it comes after once a view is derived.
struct PlanStep {
  std::string Plan;
  std::string Key;
  std::string Kind;  // task, gate, handoff, launch, check or milestone
  std::string Title;
  std::string Brief;
  std::string Details;
  std::string Acceptance;
  std::string Size;
  std::string Lane;
  std::string Question;
  std::string Expected;
  ::kesh::work::SatisfiedBy Check;  // repo and number parsed from the URL
  int64_t Position = 0;
  std::optional<Time> RemovedAt;
  std::string TaskID;
  int64_t RequestID = 0;
  std::string SuppliedRef;
  std::string SuppliedBy;
  std::string SuppliedBasis;
  std::optional<Time> SuppliedAt;
  std::string ObservedSession;
  std::string ObservedHelper;
  std::optional<Time> ObservedAt;
  std::optional<Time> ReachedAt;
  Time CreatedAt;
  Time UpdatedAt;
  std::vector<std::string> After;
  // A verb's extras, never written.
  std::shared_ptr<const HumanRequest> Reasked;
  std::vector<FrontChange> Front;
  std::optional<OrderChange> Order;

  // plan + "/" + key.
  std::string ID() const { return Plan + "/" + Key; }
};
KESH_JSON_RECORD(PlanStep, KESH_F(Plan, "plan"), KESH_F(Key, "key"), KESH_F(Kind, "kind"),
                 KESH_F(Title, "title"), KESH_F(Brief, "brief", json::kOmitEmpty),
                 KESH_F(Details, "details", json::kOmitEmpty),
                 KESH_F(Acceptance, "acceptance", json::kOmitEmpty),
                 KESH_F(Size, "size", json::kOmitEmpty), KESH_F(Lane, "lane", json::kOmitEmpty),
                 KESH_F(Question, "question", json::kOmitEmpty),
                 KESH_F(Expected, "expected", json::kOmitEmpty),
                 KESH_F(Check, "check", json::Use<CheckCodec>{}, json::kOmitZero), KESH_F(Position, "position"),
                 KESH_F(RemovedAt, "removed_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(TaskID, "task_id", json::kOmitEmpty),
                 KESH_F(RequestID, "request_id", json::kOmitEmpty),
                 KESH_F(SuppliedRef, "supplied_ref", json::kOmitEmpty),
                 KESH_F(SuppliedBy, "supplied_by", json::kOmitEmpty),
                 KESH_F(SuppliedBasis, "supplied_basis", json::kOmitEmpty),
                 KESH_F(SuppliedAt, "supplied_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(ObservedSession, "observed_session", json::kOmitEmpty),
                 KESH_F(ObservedHelper, "observed_helper", json::kOmitEmpty),
                 KESH_F(ObservedAt, "observed_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(ReachedAt, "reached_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(UpdatedAt, "updated_at", json::kTimeNano),
                 KESH_F(After, "after", json::kOmitEmpty));

// One step as a plan's view shows it. The step's own keys stand in the
// view's JSON; the view's "question" (the record) wins over the step's
// question words.
struct StepView {
  PlanStep Step;
  std::string ID;
  std::string State;  // the state line
  bool Ended = false;
  bool Ready = false;
  std::optional<Time> ReadySince;
  std::optional<Time> EndedAt;
  std::optional<Time> FailedAt;
  std::string FoldedInto;
  std::vector<std::string> OpenBefore;
  bool Paused = false;
  std::optional<::kesh::work::Standing> Standing;  // never written: laid on by ApplyStandings
  // Shared with the derivation's reads: a view is a few hundred bytes
  // however large its task and question.
  std::shared_ptr<const ::kesh::work::Task> Task;
  std::shared_ptr<const HumanRequest> Question;
  std::string Next;

  // The attached task's id when it has one, else the step's TaskID.
  std::string StepTaskID() const;
  // The same id, viewed in the step or its task: no copy.
  std::string_view StepTaskIDView() const;
  // The open question of a live launch step; else none.
  std::shared_ptr<const HumanRequest> OpenLaunchQuestion() const;
};
KESH_JSON_RECORD(StepView, KESH_INLINE(Step), KESH_F(ID, "id"), KESH_F(State, "state"),
                 KESH_F(Ended, "ended"), KESH_F(Ready, "ready"),
                 KESH_F(ReadySince, "ready_since", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(EndedAt, "ended_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(FailedAt, "failed_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(FoldedInto, "folded_into", json::kOmitEmpty),
                 KESH_F(OpenBefore, "open_before", json::kOmitEmpty),
                 KESH_F(Paused, "paused", json::kOmitEmpty),
                 KESH_F(Task, "task", json::kOmitEmpty),
                 KESH_F(Question, "question", json::kOmitEmpty),
                 KESH_F(Next, "next", json::kOmitEmpty));

// One plan_events row. Data that is not a JSON object reads as empty.
struct PlanEvent {
  int64_t ID = 0;
  std::string Plan;
  Time At;
  std::string Kind;
  std::string Actor;
  std::map<std::string, json::Raw> Data;
};
KESH_JSON_RECORD(PlanEvent, KESH_F(ID, "id"), KESH_F(Plan, "plan"),
                 KESH_F(At, "at", json::kTimeNano), KESH_F(Kind, "kind"),
                 KESH_F(Actor, "actor"), KESH_F(Data, "data", json::kOmitEmpty));

// Another plan this one replaced or was replaced by.
struct PlanLink {
  std::string ID;
  std::string Title;
  bool NeverStarted = false;
  std::optional<Time> StoppedAt;

  // "stopped before it started", "stopped " and the day, or empty.
  std::string StoppedWhen(const std::function<std::string(Time)>& day) const;
};
KESH_JSON_RECORD(PlanLink, KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(NeverStarted, "never_started", json::kOmitEmpty),
                 KESH_F(StoppedAt, "stopped_at", json::kTimeNano, json::kOmitEmpty));

// ---- ids and keys ----

// The idempotency key of a step's task: "plan|P|key", and "|n+1" after n
// restatements.
std::string PlanStepKey(std::string_view plan, std::string_view key, int restated);
// Whether the key is the step's bare key, or it followed by "|" and digits.
bool isPlanStepKey(std::string_view key, std::string_view plan, std::string_view step);

// ---- row reads ----

// The Refusal "there is no plan %s." (the id trimmed).
Error NoPlan(std::string_view id);
// Absent for NULL, empty or unreadable text.
std::optional<Time> nullTime(const store::Stmt& st, int col);

// The column lists scanPlan and scanPlanStep read, in their order.
extern const std::string_view kPlanColumns;
extern const std::string_view kPlanStepColumns;
[[nodiscard]] Result<Plan> scanPlan(const store::Stmt& st);
[[nodiscard]] Result<PlanStep> scanPlanStep(const store::Stmt& st);

// The Refusal "there is no plan %s." (as given) when no row has the id.
// Error: "work: reading plan %s: %w".
[[nodiscard]] Result<Plan> loadPlanRow(store::Db& q, std::string_view id);
// loadPlanRow, with how many plan_steps rows the plan has (removed ones
// included) in `steps`, from the same query.
[[nodiscard]] Result<Plan> loadPlanRow(store::Db& q, std::string_view id, int64_t& steps);
// Removed steps included, by position then key. Error: "work: reading %s's
// steps: %w".
[[nodiscard]] Result<std::vector<PlanStep>> loadPlanSteps(store::Db& q, std::string_view id);
// loadPlanSteps, each row read into the step `next` gives.
[[nodiscard]] Status loadPlanStepsInto(store::Db& q, std::string_view id, const std::function<PlanStep&()>& next);
// Step key → the keys it comes after, ascending. Error: "work: reading
// %s's order: %w".
[[nodiscard]] Result<std::map<std::string, std::vector<std::string>>> loadPlanEdges(
    store::Db& q, std::string_view id);
// Oldest first. Error: "work: reading %s's history: %w".
[[nodiscard]] Result<std::vector<PlanEvent>> planEvents(store::Db& q, std::string_view id);

// What a plan's history says beyond its rows.
struct planFacts {
  std::optional<Time> amendedAt;
  std::string amendedBy;
  std::string stoppedBy;
  std::map<std::string, bool> paused;
  std::string branch;
  std::vector<std::string> merged;
  std::string branchPR;

  // One event's effect, applied in id order.
  void note(const PlanEvent& e);
};
planFacts historyFacts(const std::vector<PlanEvent>& events);
// From the plans' events of the fact kinds. Error: "work: reading the
// plans' history: %w".
[[nodiscard]] Result<std::map<std::string, planFacts>> planHistoryFacts(
    store::Db& q, const std::vector<std::string>& plans);
// Plan id → its live start gate's question, where it has one. Error:
// "work: reading the drafts' set-in-motion questions: %w".
[[nodiscard]] Result<std::map<std::string, HumanRequest>> draftGates(
    store::Db& q, const std::vector<std::string>& plans);

// One live step a task was filed for.
struct taskStep {
  std::string Task;
  std::string Plan;
  std::string Key;
  std::string Title;
  std::string PlanTitle;
};
// Task id → its live plan steps: plans in motion first, then by plan
// number, plan id and key; empty on a file without the table. Error:
// "work: reading the plan steps of %v: %w".
[[nodiscard]] Result<std::map<std::string, std::vector<taskStep>>> stepsOfTasks(
    store::Db& q, const std::vector<std::string>& tasks);
// The first of stepsOfTasks for the task, or none.
[[nodiscard]] Result<std::optional<taskStep>> planStepOf(store::Db& q, std::string_view task);

// Whether a repository has a plan that is not a draft.
class PlanExistence {
 public:
  virtual ~PlanExistence() = default;
  // False for a blank repository and on a file without the plans table; a
  // missing column is NotYetOpened's refusal. Error: "work: reading the
  // plans: %w".
  [[nodiscard]] virtual Result<bool> HasPlanSetInMotion(const Context& ctx,
                                                        std::string_view repository) = 0;
};
// The read behind HasPlanSetInMotion, on a connection.
[[nodiscard]] Result<bool> hasPlanSetInMotion(store::Db& q, std::string_view repository);
// Task id → the first live plan step of each task that has one.
[[nodiscard]] Result<std::map<std::string, DetailPlanStep>> planStepsOf(
    store::Db& q, const std::vector<std::string>& tasks);

}  // namespace kesh::work
