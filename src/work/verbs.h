#pragma once
// The door of the work store: the Store interface through which callers
// (the agent work tool, the state generator) reach its verbs, and what else
// a store offers beside them (Capabilities). work::SQLite implements it
// (store.h); the requests and answers it takes are every room's
// (work/core/requests.h), and this header brings the rooms' records and
// interfaces with it.
//
// Plain interfaces; the verbs run on the caller's thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/asks/asks.h"
#include "work/core/detail.h"
#include "work/core/records.h"
#include "work/core/requests.h"
#include "work/tasks/tasks.h"

namespace kesh::work {

class ExploreStore;
class Housekeeper;
class HeldAttemptReader;
class IssueMirror;
class LeftRemovalSettler;
class PlanExistence;
class PlanStepReader;
class PlanStore;
class PlanTaskFacter;
class RecentReader;
class RuleStreaker;
class ScratchpadReader;
class SlotStore;
class StripStore;

// What a store offers beside its verbs: each member is the store itself
// seen through one more interface, or null where it offers none. A store
// made for a test, or one that only passes the verbs on, offers none.
struct StoreCapabilities {
  IssueMirror* mirror = nullptr;
  SlotStore* slots = nullptr;
  EventAnswerer* event_answerer = nullptr;
  RuleFirer* rule_firer = nullptr;
  DraftDecider* draft_decider = nullptr;
  DraftForeseer* draft_foreseer = nullptr;
  relatedChecker* related_checker = nullptr;
  MirelCarrier* mirel_carrier = nullptr;
  PlanStore* plans = nullptr;
  StripStore* strips = nullptr;
  PlanTaskFacter* plan_task_facter = nullptr;
  ExploreStore* explorations = nullptr;
  PlanExistence* plan_existence = nullptr;
  LeftRemovalSettler* left_removals = nullptr;
  PlanStepReader* plan_steps = nullptr;
  RuleStreaker* rule_streaker = nullptr;
  DeclaredPRLister* declared_prs = nullptr;
  RepositoryFiller* repository_filler = nullptr;
  SummaryFiller* summary_filler = nullptr;
  TaskStarts* task_starts = nullptr;
  GroupReader* groups = nullptr;
  SweepStore* sweep = nullptr;
  RefLedger* ref_ledger = nullptr;
  PRObservationInspector* pr_inspector = nullptr;
  MergeCompleter* merges = nullptr;
  JudgeDesk* judge = nullptr;
  SuggestionDesk* suggestions = nullptr;
  RecentReader* recent = nullptr;
  ScratchpadReader* repository_tasks = nullptr;
};

// The verbs callers reach. Every refusal is a Refusal with one sentence and
// leaves nothing written; other failures are store errors ("work: ...").
struct WorkTopic;

class Store {
 public:
  virtual ~Store() = default;
  // The whole work board in one read that writes nothing. On a failure of
  // the board's query or of one line the topic built so far stays in out.
  [[nodiscard]] virtual Status Snapshot(const Context& ctx, WorkTopic& out) = 0;
  // One task with everything recorded about it, writing nothing. On a
  // failure the parts read before it stay in out. Errors: kErrNotFound
  // wrapped "no such task: <id>"; the reads' own.
  [[nodiscard]] virtual Status Get(const Context& ctx, std::string_view id, TaskDetail& out) = 0;
  // The task's bounded detail for the desktop app, checked before it is
  // returned; writes nothing. Errors: kErrNotFound wrapped "no such task:
  // <id>"; kErrDetailTooLarge; ValidateDetail's sentences; the reads' own.
  [[nodiscard]] virtual Result<Detail> ReadDetail(const Context& ctx, std::string_view id) = 0;
  // Files a task (or returns the one the same idempotency key filed).
  [[nodiscard]] virtual Result<Task> Create(const Context& ctx, Draft d) = 0;
  // The agent's ready work this session may take now, in offer order.
  [[nodiscard]] virtual Result<::kesh::work::Offers> Available(const Context& ctx,
                                                               AvailableReq req) = 0;
  // Opens an attempt on the task under a lease and moves it to active.
  [[nodiscard]] virtual Result<Claimed> Claim(const Context& ctx, ClaimReq req) = 0;
  // Renews the holder's lease and records its capacity.
  [[nodiscard]] virtual Result<HeartbeatReply> Heartbeat(const Context& ctx, HeartbeatReq req) = 0;
  // End the held attempt: back on offer, done, or failed.
  [[nodiscard]] virtual Result<Task> Handoff(const Context& ctx, HandoffReq req) = 0;
  [[nodiscard]] virtual Result<Task> Complete(const Context& ctx, CompleteReq req) = 0;
  [[nodiscard]] virtual Result<Task> Fail(const Context& ctx, FailReq req) = 0;
  // The lease and hold judge's pass, then housekeeping.
  virtual JudgeResult ExpireSweep(const Context& ctx, Time now) = 0;
  // Puts a question to the owner; the holder's attempt ends and the task waits.
  [[nodiscard]] virtual Result<HumanRequest> AskHuman(const Context& ctx, AskReq req) = 0;
  // Records the owner's answer and releases the waiting task.
  [[nodiscard]] virtual Result<Answered> Answer(const Context& ctx, AnswerReq req) = 0;
  // Records how the answer was told to the asker.
  [[nodiscard]] virtual Status RecordAnswerTold(const Context& ctx, int64_t question, AnswerTold told) = 0;
  // Records the paths and refs a task touched, with source "text" or
  // "session"; refused (nothing written) for a blank task, another source, a
  // path that is not repo-relative, or a ref of another kind or without id.
  [[nodiscard]] virtual Status RecordTouched(const Context& ctx, std::string_view task,
                                             const std::vector<std::string>& paths, const std::vector<Ref>& refs,
                                             std::string_view source, Time at) = 0;
  // Open non-draft tasks whose newest attempt handed off on a branch, by
  // assignment, repository, creation and id, each with its refs.
  [[nodiscard]] virtual Result<std::vector<HandedOffBranch>> HandedOffBranches(const Context& ctx) = 0;
  // Every relation the task is in, by a, b and verdict; read outside a
  // transaction. Error: "work: reading %s's relations: %w".
  [[nodiscard]] virtual Result<std::vector<Relation>> Relations(const Context& ctx, std::string_view task) = 0;
  // What the trimmed key already made, in a transaction of its own that
  // writes nothing; a blank key is an empty answer without one.
  [[nodiscard]] virtual Result<::kesh::work::Replayed> Replay(const Context& ctx, std::string_view key) = 0;
  // Whether one model call for purpose may be made now, counted against
  // the day's ceiling on this machine's calendar (store clock, local
  // offset); false writes nothing. Errors: "work: reading today's model
  // attempts: %w", "work: counting a model attempt: %w".
  [[nodiscard]] virtual Result<bool> TakeModelAttempt(const Context& ctx, std::string_view purpose,
                                                      int64_t ceiling) = 0;
  // The drafts and folded steps waiting on mirel, oldest first (T-9 before
  // T-10 at the same instant); empty on an older file without the tables.
  // Errors: "work: reading the items for mirel: %w", "work: reading %s's
  // created_at: %w".
  [[nodiscard]] virtual Result<std::vector<MirelItem>> MirelQueue(const Context& ctx) = 0;
  // Folds open tasks into a survivor; every refusal ends "Nothing was folded."
  [[nodiscard]] virtual Result<::kesh::work::Folded> Fold(const Context& ctx, FoldReq req) = 0;
  // Moves an open task to another agent or repository on the owner's
  // relayed words; every refusal names the task (but for an undeclared
  // target) and writes nothing.
  [[nodiscard]] virtual Result<::kesh::work::Rerouted> Reroute(const Context& ctx, RerouteReq req) = 0;
  // Stores mirel's reading of a question on a task or launch step; writes
  // no event. Every refusal ends "Nothing was stored."
  [[nodiscard]] virtual Result<::kesh::work::Reading> PrepareReading(const Context& ctx, PrepareReq req) = 0;
  // What else this store offers; none unless a store says so.
  virtual StoreCapabilities Capabilities() { return {}; }
};

}  // namespace kesh::work
