#pragma once
// The plan store: its reads (one plan whole with its history and links, one
// plan's row, the plans of a repository newest first, the plans that
// replaced one another, the lanes whose front holds several task steps),
// drafting a plan, and setting it in motion.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_reads.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/mirror/issue_ended.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// What a new plan is made of; every field is trimmed when used.
struct CreatePlanReq {
  std::string Title;
  std::string Goal;
  std::string DoneWhen;
  std::string Repository;
  std::string Session;
  std::string Agent;
  std::string Exploration;  // E-n, for a plan made from a handed exploration
  std::string Replaces;     // the stopped plan this one takes the place of
};

// Setting which agent a task or launch step is for.
struct RouteStepReq {
  std::string Plan;
  std::string Step;
  std::string Lane;
  std::string Reason;
  std::string Session;
  std::string Agent;
  // Absent: the caller could not say who is declared; empty: nobody is.
  std::optional<std::vector<std::string>> Roster;
};

// Adding a step to a draft or editing one; a blank field keeps the stored
// value.
struct PutStepReq {
  std::string Plan;
  std::string Key;
  std::string Kind;
  std::string Title;
  std::string Brief;
  std::string Details;
  std::string Acceptance;
  std::string Lane;
  std::string Question;
  std::string Expected;
  std::string Size;
  ::kesh::work::SatisfiedBy Check;
  std::string Task;
  std::vector<std::string> SeparateFrom;
  std::string SeparateReason;
  std::string Session;
  std::string Agent;
  std::optional<std::vector<std::string>> Roster;
};

// Replacing the whole list of steps a step comes after.
struct PutEdgeReq {
  std::string Plan;
  std::string Step;
  std::vector<std::string> After;  // empty clears the order
  std::string Session;
  std::string Agent;
};

// Asking the owner to let a draft start.
struct AskToStartReq {
  std::string Plan;
  std::string Session;  // the question's asker
  std::string Agent;
};

// Files one plan step's draft as a task. A paused filing is an error that
// carries a Pause (AsPause); a refusal is an error with a Refusal.
using PlanFiler = std::function<Result<Task>(const Context&, Draft)>;

// Setting a plan in motion and filing its task steps.
struct StartPlanReq {
  std::string Plan;
  std::string Session;
  std::string Agent;
  // Absent: the caller could not say who is declared; empty: nobody is.
  std::optional<std::vector<std::string>> Roster;
  PlanFiler File;
};

// What one start did; step ids are P-n/key.
struct Started {
  PlanView Plan;
  std::vector<std::string> Filed;
  std::vector<std::string> Replayed;
  std::vector<std::string> Paused;
  std::string Stopped;  // why filing stopped early; empty when it did not
  bool Wrote = false;
};

// The owner handing over what a handoff step waits for.
struct SupplyStepReq {
  std::string Plan;
  std::string Key;
  std::string Ref;  // a link or a path, resolved by the caller
  std::string By;   // blank: the store's sponsor
  std::string Via;
};

// The owner stopping a plan for good.
struct StopPlanReq {
  std::string Plan;
  std::string Words;    // verbatim; trimmed
  std::string Session;  // the relaying session, for the via "relay"
  std::string Via;      // "app", "cli" or "relay"
  std::string By;       // blank: the store's sponsor
};

// ---- amending (requests) ----

// Settling a step whose task was folded away.
struct SettleReq {
  std::string Key;
  std::string Outcome;  // "follow" or "free"
};

// Exactly one change to a plan, on the owner's words or, for the project
// manager sorting an item in, on its own reason.
struct AmendPlanReq {
  std::string Plan;
  std::string Words;    // verbatim; trimmed
  std::string Session;  // carries the amendment; the actor of its events
  std::string Agent;
  std::string Via;  // "app", "cli" or "relay"; blank is "relay"
  std::string Remove;
  std::string Restate;
  std::optional<PutStepReq> Step;
  std::optional<PutEdgeReq> Edge;  // with Step, that same step's order
  std::optional<RouteStepReq> Route;
  std::optional<SettleReq> Settle;
  std::string Reason;  // the project manager's own, instead of words
  bool Sorter = false;
  std::string Repository;  // where the carrying session stands
  std::vector<std::string> AgentHomes;
  std::vector<std::string> Fence;
};

// ---- asking on launch steps and keeping the plan branch ----

// A launch step's agent asking the owner one question in words.
struct AskStepReq {
  std::string Plan;
  std::string Step;        // the launch step's key
  std::string Session;     // the asker
  std::string Agent;       // required
  std::string Repository;  // where the session stands; blank: not checked
  std::string Question;    // required
  std::string Reading;     // a prepared reading R-n
};

// One fact of the plan's branch: exactly one of Branch, Merged and
// PullRequest is given.
struct BranchReq {
  std::string Plan;
  std::string Session;     // the events' actor
  std::string Agent;       // recorded as by_agent when given
  std::string Repository;  // where the session stands; blank: not checked
  std::string Branch;
  std::string Merged;       // a pull request merged into the branch
  std::string PullRequest;  // the branch's pull request to main
};

// The plan reads, and making and drafting a plan; each public read sees
// one state of the store.
// ---- the plan sweep ----

// What one sweep ended, and the failure that stopped it.
struct SweptLaunches {
  std::vector<std::string> Ended;
  std::optional<Error> Err;
};
// One ready launch step the sweep asks about.
struct launchAsk {
  std::string plan;
  std::string key;
  std::string lane;
  std::string repoKey;
  Time since;
};

// One step removal that left its task alone.
struct leftRemoval {
  std::string Plan;
  std::string Step;
  std::string Task;
  std::string At;  // the event's stored time; text order is time order
  std::string Words;
  std::string Session;
  std::string Via;
};
// Whether the removal should have ended the task, read on q: the task still
// ready or blocked, real before the removal, untouched since, held by no
// other live step and owned by the plan for "removed".
[[nodiscard]] Result<bool> leftRemovalHolds(const Context& ctx, store::Db& q, const leftRemoval& r);

// One-method interface: tasks left by removed steps that their plan
// should have ended are ended, until a pass meets no failure.
class LeftRemovalSettler {
 public:
  virtual ~LeftRemovalSettler() = default;
  [[nodiscard]] virtual Status SettleLeftRemovals(const Context& ctx, Time now) = 0;
};

class PlanStore {
 public:
  virtual ~PlanStore() = default;
  // A draft plan P-n with no steps. Refusals: a blank title, then a blank
  // repository (neither opens a transaction); planExploration's and
  // planReplaces'. Errors: "work: making plan %s: %w", the event's and
  // loadPlanRow's. A refusal or failure leaves nothing written.
  [[nodiscard]] virtual Result<::kesh::work::Plan> CreatePlan(const Context& ctx, CreatePlanReq req) = 0;
  // The step with its lane as routed, and Front and Reasked when it
  // moved. Refusals: routeTx's. Errors: routeTx's, the event's,
  // reopenApproval's.
  [[nodiscard]] virtual Result<PlanStep> RouteStep(const Context& ctx, RouteStepReq req) = 0;
  // The step as stored, its lane as filed, with Front and Reasked.
  // Refusals: putStepTx's. Errors: putStepTx's, the event's,
  // reopenApproval's.
  [[nodiscard]] virtual Result<PlanStep> PutStep(const Context& ctx, PutStepReq req) = 0;
  // The step re-read after the edit, with Order, Front and Reasked.
  // Refusals: putEdgeTx's. Errors: putEdgeTx's, the events',
  // reopenApproval's.
  [[nodiscard]] virtual Result<PlanStep> PutEdge(const Context& ctx, PutEdgeReq req) = 0;
  // The start gate's question, new or still open, in one "work.plan_ask"
  // transaction. Refusals: the plan's state, refuseLaneless', no steps, an
  // approved gate (out then holds the approved question). Errors: "work:
  // adding %s's own gate: %w", loadPlanRow's, loadPlanSteps', armStep's.
  [[nodiscard]] virtual Status AskToStart(const Context& ctx, AskToStartReq req, HumanRequest& out) = 0;
  // Sets an approved draft in motion, files its task steps in order through
  // req.File and arms what is ready, each in its own "work.plan_start"
  // transaction; a plan in motion files only what is missing. A step's
  // refusal stops the filing in out.Stopped without an error. Other errors
  // leave in out what was done before them.
  [[nodiscard]] virtual Status StartPlan(const Context& ctx, StartPlanReq req, Started& out) = 0;
  // Ends a ready handoff step of a plan in motion with its ref, in one
  // "work.plan_supply" transaction; the plan's view afterwards. Refusals:
  // a blank ref (before anything is read), the plan's, the step's kind, a
  // different ref on record, a step not ready. Errors: "work: supplying %s:
  // %w", deriveView's, afterEnded's.
  [[nodiscard]] virtual Result<PlanView> SupplyStep(const Context& ctx, SupplyStepReq req) = 0;
  // Stops the plan in one "work.plan_stop" transaction; the view after it
  // with Closed (the live launch steps' questions, ClosedBy "stop") and
  // Events. Refusals: checkOwnerDoor's, blank words, the plan reader's, a
  // plan already stopped. Errors: stopPlanTx's, deriveView's, planEvents'.
  [[nodiscard]] virtual Result<PlanView> StopPlan(const Context& ctx, StopPlanReq req) = 0;
  // Makes the one change in one "work.plan_amend" transaction; the plan
  // read whole afterwards with Sorted, Changed, StepChanged, Order,
  // AmendedAfter and, for a removed launch step, Closed. A change of
  // nothing writes nothing and gives the derived view. Refusals: the checks
  // before the transaction, the plan's, the sorting rules', and the shared
  // operations'. Errors: theirs, "work: reading %s's history: %w".
  [[nodiscard]] virtual Result<PlanView> AmendPlan(const Context& ctx, AmendPlanReq req) = 0;
  // A launch step's new question, in one "work.plan_ask" transaction.
  // Refusals: a named reading (before anything is read), the plan
  // reader's, checkMovingPlanHere's, a missing or removed step, a step of
  // another kind, a blank question, a blank agent, a question still open.
  // Errors: stepRequest's, insertRecordQuestion's, pointStepAtQuestion's.
  [[nodiscard]] virtual Result<HumanRequest> AskOnStep(const Context& ctx, AskStepReq req) = 0;
  // Records one branch fact in one "work.plan_branch" transaction; the
  // plan's view afterwards, unchanged when the fact was already recorded.
  // Refusals: the plan reader's, checkMovingPlanHere's, the request's, the
  // branch name's, the link's and the facts'. Errors: planHistoryFacts',
  // appendRecordEvent's, getPlanOn's.
  [[nodiscard]] virtual Result<PlanView> RecordBranch(const Context& ctx, BranchReq req) = 0;
  [[nodiscard]] virtual Result<PlanView> GetPlan(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Result<::kesh::work::Plan> PlanRow(const Context& ctx, std::string_view id) = 0;
  // The sweep of launch steps: each ready launch whose lane's session
  // started in the plan's repository after the step became ready is ended,
  // one transaction per launch. The step ids ended, in order; a failed
  // transaction stops the sweep and comes back beside the ids ended before
  // it. Errors: readyLaunches', "work: recording %s's session: %w",
  // deriveView's, the event's, afterEnded's.
  [[nodiscard]] virtual SweptLaunches PlanSweep(const Context& ctx, Time now) = 0;
  // An empty repository lists every repository's plans.
  [[nodiscard]] virtual Result<std::vector<PlanView>> ListPlans(const Context& ctx,
                                                               std::string_view repository) = 0;
  // Plan id → the sessions whose attempts took its task steps, removed
  // steps included, by plan then session; no ids, no query. The pairs read
  // before a failed iteration stay in out.
  [[nodiscard]] virtual Status PlanClaimSessions(const Context& ctx, const std::vector<std::string>& plans,
                                                 std::map<std::string, std::vector<std::string>>& out) = 0;
};

// ---- links ----

// The number after "P-"; -1 for any other id.
int64_t planNumber(std::string_view id);

struct planLinkPair {
  std::optional<PlanLink> ReplacedBy;
  std::optional<PlanLink> Replaces;
};
// Plan id → its links, for the plans that have one.
std::map<std::string, planLinkPair> planLinks(const std::vector<Plan>& plans);
// The rows of the repository, those with an unfilled key included. Error:
// "work: reading the plans of %s: %w".
[[nodiscard]] Result<std::vector<Plan>> repositoryPlans(const Context& ctx, store::Db& q,
                                                        std::string_view repository);
// The id a new plan of the repository may store as replaced ("" when none
// was named); else a Refusal, or loadPlanRow's and repositoryPlans' errors.
[[nodiscard]] Result<std::string> planReplaces(const Context& ctx, store::Db& q, std::string_view named,
                                               std::string_view repository);

// ---- making plans and the loads every plan verb shares ----

// The step, live or removed, with its after-list; none when no row has the
// key. Errors: "work: reading %s: %w", "work: reading %s's order: %w" (the
// step id).
[[nodiscard]] Result<std::optional<PlanStep>> loadStepTx(store::Db& q, std::string_view plan, std::string_view key);
// The step when it exists and is not removed; else the Refusal "%s has no
// step %q.". Errors: loadStepTx's.
[[nodiscard]] Result<PlanStep> liveStep(store::Db& q, std::string_view plan, std::string_view key);
// Nothing for a draft, or a plan in motion inside an amendment; else the
// Refusal saying why the plan does not change.
[[nodiscard]] Status refuseUnlessChangeable(const Plan& plan, bool amending);
// Nothing when the lane names a declared agent of the repository, compared
// without regard to case; else a Refusal. An absent roster means the
// caller could not tell who is declared.
[[nodiscard]] Status checkLane(std::string_view lane, const std::optional<std::vector<std::string>>& roster,
                               std::string_view repository);
// The exploration a new plan of the repository may be made from ("" for
// none named); else NoExploration's or a state's Refusal. Errors:
// loadExplorationRow's, "work: reading the plans made from %s: %w".
[[nodiscard]] Result<std::string> planExploration(store::Db& q, std::string_view exploration,
                                                  std::string_view repository);

// ---- starting ----

// The Refusal naming the live task steps without a task and launch steps
// never observed that are for nobody; nothing when there are none.
[[nodiscard]] Status refuseLaneless(const Plan& plan, const std::vector<PlanStep>& steps);
// Which step a filing from a plan's start is for, inside the filing's
// transaction: none for a filing that names no plan. Trims the draft's
// FromPlan and PlanStep in place; derives the plan through memo. Refusals:
// misuse of from_plan, plan_step, blocked_by_steps or the key, each with
// its sentence. Errors: deriveView's.
[[nodiscard]] Result<std::optional<PlanStep>> checkPlanFiling(const Context& ctx, store::Db& tx, Draft& d,
                                                              deriveMemo* memo);
// Points the step at the new task while it points at none, with a "filed"
// event; else the Refusal "%s was filed by another call first.". Error:
// "work: pointing %s at %s: %w", appendRecordEvent's.
[[nodiscard]] Status attachStep(const Context& ctx, store::Db& tx, const PlanStep& step, std::string_view task,
                                std::string_view session, Time now);

// ---- drafting steps ----

// Sets the step's lane inside the caller's transaction; the data of the
// "routed" event, none when nothing changed. Refusals: an absent roster
// before anything is read, the plan's, the step's, the kind's, a blank
// lane, checkLane's, a filed lane. Errors: loadPlanRow's, liveStep's,
// loadFiledLane's, "work: routing %s: %w".
[[nodiscard]] Result<std::optional<EventData>> routeTx(store::Db& tx, const RouteStepReq& req, bool amending,
                                                       Time now, PlanStep& step);

// What putStepTx did: an empty Kind when nothing changed.
struct putStepResult {
  PlanStep Step;
  std::string Kind;  // "step_added", "step_edited" or ""
  EventData Data;
};
// Puts one step inside the caller's transaction; an amendment passes the
// step's new after-list. Refusals: the request's, each with its sentence.
// Errors: loadPlanRow's, loadStepTx's, loadFiledLane's, "work: reading %s:
// %w" (the task), "work: reading which step points at %s: %w", "work:
// placing %s: %w", "work: adding %s: %w", "work: editing %s: %w",
// waitOnSteps', armStep's and afterEnded's.
[[nodiscard]] Result<putStepResult> putStepTx(const Context& ctx, Core& s, store::Db& tx, const PutStepReq& req,
                                              const std::optional<std::vector<std::string>>& after, bool amending,
                                              Time now);

// Replaces the step's after-list inside the caller's transaction; the
// change has Step set also on a failure. Refusals: the plan's, a missing,
// removed or start-gate step or predecessor, a list of blanks, a circle,
// refuseInHand's and refuseInescapable's for open added predecessors.
// Errors: loadPlanRow's, loadPlanEdges', "work: reading %s: %w" (the task),
// "work: taking %v out of %s's order: %w", "work: ordering %s after %s:
// %w", waitOnSteps' and releaseWaits'.
[[nodiscard]] Status putEdgeTx(const Context& ctx, const Core& s, store::Db& tx, const PutEdgeReq& req,
                               bool amending, std::string_view note, Time now, OrderChange& change);
// "order of %s changed: after …; no longer after …".
std::string orderEditText(std::string_view key, const OrderChange& change);

// ---- what steps wait on ----

// Trimmed, without blanks and repeats, first occurrences in order.
std::vector<std::string> trimAfters(const std::vector<std::string>& keys);
// The ids of the steps before step that are found in the view, live and
// not ended, in its after-list order.
std::vector<std::string> openBeforeIn(const PlanView& v, const PlanStep& step);
// openBeforeIn over the plan derived afresh; nothing is derived for an
// empty after-list. Errors: deriveView's.
[[nodiscard]] Result<std::vector<std::string>> openBefore(store::Db& q, std::string_view plan,
                                                          const PlanStep& step);
// The Refusal for a task in hand ("active" or "waiting_for_human") that a
// step with something open before it would point at.
[[nodiscard]] Status refuseInHand(std::string_view task, std::string_view state, std::string_view step,
                                  const std::vector<std::string>& open);
// The Refusal when an open step's ending depends on the task, which would
// then wait on it forever; one memo for the whole call. Errors: waitsOn's.
[[nodiscard]] Status refuseInescapable(const Context& ctx, store::Db& q, std::string_view task,
                                       std::string_view step, const std::vector<std::string>& open);
// Makes the task wait on the open steps; a ready task becomes blocked and
// loses its hold. True when it wrote a "waits_added" event. Errors: "work:
// recording that %s is blocked by %s: %w", "work: reading %s: %w" (a
// missing task too), setState's and appendEvent's.
[[nodiscard]] Result<bool> waitOnSteps(const Context& ctx, store::Db& tx, std::string_view task,
                                       std::string_view step, const std::vector<std::string>& open,
                                       std::string_view actor, Time now);
// The first step blocker of the task (by id) in this plan that is the step
// or comes after it; "" for none. Errors: loadPlanEdges', "work: reading
// %s's step blockers: %w".
[[nodiscard]] Result<std::string> laterStepBlocking(store::Db& tx, std::string_view plan, std::string_view key,
                                                    std::string_view task);
// What releaseWaits took off a task.
struct releasedWaits {
  std::vector<std::string> Released;  // the step ids, ascending
  bool Ready = false;                 // the task became ready
};
// Undoes waitOnSteps for the ids among the task's step waits; a blocked task
// left with no open blocker becomes ready with an "unblocked" event worded
// by sentence. Errors: "work: reading %s's waits on %s: %w", "work: taking
// %s's waits off %s: %w", loadTask's, setState's and appendEvent's.
[[nodiscard]] Result<releasedWaits> releaseWaits(
    const Core& s, store::Db& tx, std::string_view task, std::string_view blocker,
    const std::vector<std::string>& ids, std::string_view outcome, std::string_view note,
    const std::function<std::string(const std::vector<std::string>&)>& sentence, Time now);
// The plan's view before a change; none on any failure.
std::optional<PlanView> viewBefore(store::Db& tx, std::string_view plan);
// The lanes whose front the step's change crowded or relieved, the lane
// after first; none without a view before or when the view after fails.
std::vector<FrontChange> frontChanges(store::Db& tx, const std::optional<PlanView>& before, const PlanStep& step);
// A task's standing word to its step's state word, nine rows.
const std::map<std::string, std::string, std::less<>>& stepKindOfStanding();

// ---- stopping ----

// Who carried the owner's words, and through which door.
struct ownerDoor {
  std::string Via;
  std::string Relayed;  // set only for "relay"
  std::string By;
};
// The door trimmed and checked; verb names the act in the refusals.
[[nodiscard]] Result<ownerDoor> checkOwnerDoor(const Core& s, std::string_view via, std::string_view session,
                                               std::string_view by, std::string_view verb);

// Marks the plan stopped, ends what it filed, answers its step questions,
// announces its unended steps and writes the "stopped" event, in the
// caller's transaction. The answered questions of live launch steps, by id.
// Errors: "work: stopping %s: %w", "work: %s could not be ended with the
// stop: %w", "work: answering %s's open questions with the stop: %w",
// deriveView's, afterEnded's.
[[nodiscard]] Result<std::vector<Answered>> stopPlanTx(const Context& ctx, Core& s, store::Db& tx,
                                                       const Plan& plan, const stopWords& w, Time at);
// Whether the plan ended the step's task, and the sentence for a task left
// alone (empty when ended or owned).
struct planEnding {
  bool Ended = false;
  std::string Left;
};
[[nodiscard]] Result<planEnding> endIfPlansOwn(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                               const PlanStep& step, std::string_view cause, const stopWords& w,
                                               Time at);
// Whether a "task_created" event of the task names the plan as from_plan.
[[nodiscard]] Result<bool> planFiledTx(store::Db& q, std::string_view task, std::string_view plan);
[[nodiscard]] Result<bool> planOwnsTx(const Context& ctx, store::Db& q, std::string_view task,
                                      std::string_view plan, std::string_view key, std::string_view cause);
[[nodiscard]] Result<bool> otherLiveStepTx(const Context& ctx, store::Db& q, std::string_view task,
                                           std::string_view plan, std::string_view key);
[[nodiscard]] Result<bool> endByPlan(const Context& ctx, Core& s, store::Db& tx, std::string_view task,
                                     std::string_view plan, std::string_view key, std::string_view cause,
                                     const stopWords& w, Time at);
std::string planEndWords(std::string_view plan, std::string_view key, std::string_view by, std::string_view words,
                         std::string_view cause);
// Keeps the finishing words once per attempt. Error: "work: reading %s's
// late words: %w", appendEvent's, touch's.
[[nodiscard]] Status lateOnPlanEnd(const Context& ctx, store::Db& tx, std::string_view task, int64_t attempt,
                                   const finishReq& r, const planFact& f, Time now);

// ---- amending ----

// "as mirel's sort: «%s»" with the reason when sorting, else "by %s:
// «%s»" with by and the words.
std::string amendNote(bool sorting, std::string_view by, std::string_view words, std::string_view reason);
// Nothing when the project manager may make this change on its reason;
// else the Refusal of the first rule it breaks. Errors: "work: reading %s:
// %w" (the task), "work: reading how %s was filed: %w", sortEdgeRefusal's.
[[nodiscard]] Status sortAmendRefusal(const Context& ctx, store::Db& tx, const Plan& plan, const AmendPlanReq& req);
// Nothing when the order is on a step a sort added, or only takes keys
// off; else the sort sentence. Error: "work: reading how %s/%s was added:
// %w", loadStepTx's.
[[nodiscard]] Status sortEdgeRefusal(const Context& ctx, store::Db& tx, const Plan& plan, const PutEdgeReq& edge);
// The step ids that "asked" and "reached" events after the id name, in id
// order, each once. Error: "work: reading what %s woke: %w".
[[nodiscard]] Result<std::vector<std::string>> wokenSince(const Context& ctx, store::Db& tx, std::string_view plan,
                                                          int64_t after);
// Clears a task step's failed, folded or declined task so that the next
// start files it again; the "restated" data. Refusals: liveStep's, not a
// filed task step, a task in another state. Errors: "work: reading %s:
// %w", "work: restating %s: %w", "work: answering %s's question with the
// restate: %w".
[[nodiscard]] Result<EventData> restateTx(const Context& ctx, store::Db& tx, const Plan& plan, std::string_view key,
                                          const stopWords& w, Time at);
// What removing a step wrote, and the launch questions it closed by id.
struct removal {
  EventData Data;
  std::vector<HumanRequest> Closed;
};
// Removes a live step, ends or leaves its task and frees what waited on
// it. Refusals: the start gate, liveStep's, endByPlan's. Errors: "work:
// removing %s: %w", "work: dropping %s's order: %w", "work: dropping what
// waited on %s: %w", "work: answering %s's question with the removal: %w",
// blockedDependents', afterEnded's, endIfPlansOwn's, releasePointed's.
[[nodiscard]] Result<removal> removeTx(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                       std::string_view key, const stopWords& w, Time at);
// Takes off the waits on its predecessors that a removed step had put on
// its task. Errors: releaseWaits'.
[[nodiscard]] Status releasePointed(const Context& ctx, const Core& s, store::Db& tx, Time at, const Plan& plan,
                                    const PlanStep& step, const stopWords& w, std::string_view note);
// One plan event a settle owes the amendment that writes it.
struct settleEvent {
  std::string Kind;  // "amended" or "step_removed"
  EventData Data;
};
// Frees a step whose task was folded away, or lets it follow the surviving
// task, inside the amendment's transaction of a plan not stopped; the events
// it owes, in order. Refusals: the outcome, a step that does not wait on
// Mirel, a circle, the survivor's, and those of removeTx, putEdgeTx and
// putStepTx. Errors: "work: reading %s: %w", "work: reading which step
// points at %s: %w", "work: settling %s: %w", and the reads' own.
[[nodiscard]] Result<std::vector<settleEvent>> settleTx(const Context& ctx, Core& s, store::Db& tx,
                                                        std::string_view key, std::string_view outcome,
                                                        const Plan& plan, Time at, const stopWords& w);
// Nothing when the step waits on Mirel (the outcome is not looked at);
// else settleTx's refusal for it.
[[nodiscard]] Status settleSortRefusal(const Context& ctx, store::Db& tx, std::string_view key,
                                       std::string_view outcome, const Plan& plan);
// planFiledTx, and by that step of the plan when key is not empty.
[[nodiscard]] Result<bool> planFiledTx(store::Db& q, std::string_view task, std::string_view plan,
                                       std::string_view key);
// What carrying a step's edit to its task did: Word is "task_amended",
// "task_keeps_words" or "" for nothing to carry.
struct filedTaskAmend {
  std::string Word;
  std::string Task;
};
// Carries the edited words of a step onto the task it filed. Errors:
// "work: reading %s's words: %w", "work: reading who filed %s: %w", "work:
// putting %s's amended words on %s: %w", foldTouched's, appendEvent's,
// issueTargetTx's, newestEventOf's, enqueueOutboxTx's.
[[nodiscard]] Result<filedTaskAmend> amendFiledTaskTx(const Context& ctx, store::Db& tx, std::string_view words,
                                                      std::string_view session, const Plan& plan,
                                                      const PlanStep& before, const PlanStep& after,
                                                      std::string_view agent, std::string_view via, Time at);

// ---- reads ----

// The plan's derived view with its events, history facts, paused task
// steps and links; a missing plan is the Refusal "there is no plan %s.".
[[nodiscard]] Result<PlanView> getPlanOn(const Context& ctx, store::Db& q, std::string_view id);
// The plans of the repository (every repository when empty), highest
// number first; only plans in motion are derived, through the memo when
// one is given. Errors: "work: reading the plans: %w", "work: counting the
// plans' steps: %w", and the reads' own.
[[nodiscard]] Result<std::vector<PlanView>> listPlansOn(const Context& ctx, store::Db& q,
                                                        std::string_view repository, deriveMemo* memo);
// One Blocker per step id, in order; "unknown step" for an id naming no
// step. Plans are derived through the memo, or one of the call's own.
[[nodiscard]] Result<std::vector<Blocker>> stepBlockers(const Context& ctx, const Core& s, store::Db& q,
                                                        deriveMemo* memo, const std::vector<std::string>& ids);

// ---- fronts ----

// The crowded lane fronts, in order of each lane's first step.
std::vector<LaneFront> LanesAtFront(const PlanView& v);
// One sentence per crowded front.
std::vector<std::string> OrderingWords(const PlanView& v);

}  // namespace kesh::work
