#pragma once
// The requests and answers of the work store's verbs, as every room and
// every caller holds them; the Store interface that takes them is the
// door's (work/verbs.h).
//
// Plain data.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "work/core/detail.h"
#include "work/core/eventanswer.h"
#include "work/core/explore_model.h"
#include "work/core/plan_model.h"
#include "work/core/records.h"
#include "work/core/refstate.h"

namespace kesh::work {

// One label the related-work judge gave a filing.
struct Label {
  std::string Task;
  std::string Label;  // "same_fix", "part_of" or "related"; other words are ignored
  std::string Broader;
  std::string Sentence;
  friend bool operator==(const struct Label&, const struct Label&) = default;
};
KESH_JSON_RECORD(Label, KESH_F(Task, "task"), KESH_F(Label, "label"),
                 KESH_F(Broader, "broader", json::kOmitEmpty),
                 KESH_F(Sentence, "sentence", json::kOmitEmpty));

// The related-work judge's account of a filing.
struct Judgment {
  std::vector<::kesh::work::Label> Labels;
  std::string Unjudged;  // why some or all items were not judged
  friend bool operator==(const Judgment&, const Judgment&) = default;
};
KESH_JSON_RECORD(Judgment, KESH_F(Labels, "labels", json::kOmitEmpty),
                 KESH_F(Unjudged, "unjudged", json::kOmitEmpty));

// File the task as an existing GitHub issue.
struct LinkTo {
  std::string RepositoryKey;
  int64_t Number = 0;
  friend bool operator==(const struct LinkTo&, const struct LinkTo&) = default;
};
KESH_JSON_RECORD(LinkTo, KESH_F(RepositoryKey, "repository_key", json::kOmitEmpty),
                 KESH_F(Number, "number"));

// The create request: what an agent asked to file.
struct Draft {
  std::string Title;
  std::string Summary;
  std::string Description;
  std::string Acceptance;
  std::string Assignment;  // the agent the work is for
  std::string Repository;
  bool LaneDeclared = false;  // an agent of that name is declared in the repository
  Provenance Filer;
  std::vector<std::string> BlockedBy;
  std::string DiscoveredFrom;
  std::string BySession;
  std::string ByAgent;
  std::string IdempotencyKey;
  std::string AddTo;
  std::vector<std::string> SeparateFrom;
  std::string SeparateReason;
  std::string Instruction;  // the owner's words the session relays
  std::string WhySeparate;
  std::optional<Judgment> Judged;
  std::optional<::kesh::work::LinkTo> LinkTo;
  std::string FromPlan;
  std::string PlanStep;
  std::vector<std::string> BlockedBySteps;
};
KESH_JSON_RECORD(Draft, KESH_F(Title, "title"), KESH_F(Summary, "summary", json::kOmitEmpty),
                 KESH_F(Description, "description", json::kOmitEmpty),
                 KESH_F(Acceptance, "acceptance", json::kOmitEmpty),
                 KESH_F(Assignment, "assignment"), KESH_F(Repository, "repository"),
                 KESH_F(LaneDeclared, "lane_declared", json::kOmitEmpty),
                 KESH_F(Filer, "filer", json::kOmitZero),
                 KESH_F(BlockedBy, "blocked_by", json::kOmitEmpty),
                 KESH_F(DiscoveredFrom, "discovered_from", json::kOmitEmpty),
                 KESH_F(BySession, "by_session"), KESH_F(ByAgent, "by_agent", json::kOmitEmpty),
                 KESH_F(IdempotencyKey, "idempotency_key"),
                 KESH_F(AddTo, "add_to", json::kOmitEmpty),
                 KESH_F(SeparateFrom, "separate_from", json::kOmitEmpty),
                 KESH_F(SeparateReason, "separate_reason", json::kOmitEmpty),
                 KESH_F(Instruction, "instruction", json::kOmitEmpty),
                 KESH_F(WhySeparate, "why_separate", json::kOmitEmpty),
                 KESH_F(Judged, "judged", json::kOmitEmpty),
                 KESH_F(LinkTo, "link_to", json::kOmitEmpty),
                 KESH_F(FromPlan, "from_plan", json::kOmitEmpty),
                 KESH_F(PlanStep, "plan_step", json::kOmitEmpty),
                 KESH_F(BlockedBySteps, "blocked_by_steps", json::kOmitEmpty));

// A paused filing: it looks like work already on the board. Returned as the
// error value; its text is the sentence and it is found as a Refusal with
// the same sentence.
struct Pause : ErrorDetail {
  std::string Sentence;
  std::string CloseTask;  // the first "same_fix" or "part_of" label's task
};
Error MakePause(std::string sentence, std::string close_task);
const Pause* AsPause(const Error& err);

// What an agent's session asks when it wants work.
struct AvailableReq {
  std::string Agent;
  std::string Repository;  // where the session stands
  std::vector<std::string> AgentHomes;
  std::vector<std::string> Fence;  // further repositories of the session's workspace
  std::string Session;
  std::string Capacity;  // "available", "draining" or "exhausted"
};
KESH_JSON_RECORD(AvailableReq, KESH_F(Agent, "agent"),
                 KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(AgentHomes, "agent_homes", json::kOmitEmpty),
                 KESH_F(Fence, "fence", json::kOmitEmpty), KESH_F(Session, "session"),
                 KESH_F(Capacity, "capacity", json::kOmitEmpty));

// Ready work of the agent in a repository outside the session's fence.
struct ElsewhereWork {
  std::string Repository;  // as first seen on a task
  int64_t Ready = 0;
  friend bool operator==(const ElsewhereWork&, const ElsewhereWork&) = default;
};
KESH_JSON_RECORD(ElsewhereWork, KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(Ready, "ready"));

// The available verb's reply.
struct Offers {
  std::vector<Offer> Offers;
  std::string Reason;             // one sentence when nothing is offered
  std::vector<std::string> Held;  // one sentence per task held for another session
  std::vector<ElsewhereWork> Elsewhere;
  std::vector<std::string> Taken;  // tasks taken on GitHub or not mirrored here
};
KESH_JSON_RECORD(Offers, KESH_F(Offers, "offers"), KESH_F(Reason, "reason", json::kOmitEmpty),
                 KESH_F(Held, "held", json::kOmitEmpty),
                 KESH_F(Elsewhere, "elsewhere", json::kOmitEmpty),
                 KESH_F(Taken, "taken", json::kOmitEmpty));

// A ready task kept for one session.
struct HoldOn {
  std::string Task;
  std::string Holder;
  std::string Repository;
  Time Since;  // the task's updated_at
};
// The holds one verdict ends, with the hold_released event's data.
struct PendingRelease {
  std::string Holder;
  std::vector<std::string> Tasks;
  std::map<std::string, json::Raw> Data;
};

// A session's request to take a task under a lease.
struct ClaimReq {
  std::string Task;
  std::string Repository;
  std::vector<std::string> AgentHomes;
  std::vector<std::string> Fence;
  std::string Session;
  std::string Agent;
  std::string Capacity;
  Duration Lease{};  // zero or less: the store's default
};

// What a claim hands back.
struct Claimed {
  ::kesh::work::Task Task;
  int64_t Attempt = 0;
  Time LeaseExpiresAt;
  std::string Checkpoint;
  std::string CheckpointBranch;
  std::string CheckpointSHA;
  std::optional<HumanRequest> Answer;
  std::string Sentence;
  bool Held = false;  // the task was held for this very session
  std::vector<Addendum> Addenda;
  std::vector<::kesh::work::FromFolded> FromFolded;
  std::vector<std::string> Group;  // open blockers held by this session, for a blocked task
};
KESH_JSON_RECORD(Claimed, KESH_F(Task, "task"), KESH_F(Attempt, "attempt"),
                 KESH_F(LeaseExpiresAt, "lease_expires_at", json::kTimeNano),
                 KESH_F(Checkpoint, "checkpoint", json::kOmitEmpty),
                 KESH_F(CheckpointBranch, "checkpoint_branch", json::kOmitEmpty),
                 KESH_F(CheckpointSHA, "checkpoint_sha", json::kOmitEmpty),
                 KESH_F(Answer, "answer", json::kOmitEmpty), KESH_F(Sentence, "sentence"),
                 KESH_F(Held, "held", json::kOmitEmpty),
                 KESH_F(Addenda, "addenda", json::kOmitEmpty),
                 KESH_F(FromFolded, "from_folded", json::kOmitEmpty),
                 KESH_F(Group, "group", json::kOmitEmpty));

// The holder's keep-alive of its claim.
struct HeartbeatReq {
  std::string Task;
  std::string Session;
  std::string Capacity;
  Duration Lease{};  // zero or less: the store's default
  std::vector<int64_t> FindingsDone;  // finding addenda the agent finished
};

struct HeartbeatReply {
  std::string Task;
  int64_t Attempt = 0;
  Time LeaseExpiresAt;
  std::string Capacity;
  std::string Sentence;
  std::optional<FindingsTally> Findings;
};
KESH_JSON_RECORD(HeartbeatReply, KESH_F(Task, "task"), KESH_F(Attempt, "attempt"),
                 KESH_F(LeaseExpiresAt, "lease_expires_at", json::kTimeNano),
                 KESH_F(Capacity, "capacity"), KESH_F(Sentence, "sentence"),
                 KESH_F(Findings, "findings", json::kOmitEmpty));

// The holder's hand-back with a checkpoint for the next session.
struct HandoffReq {
  std::string Task;
  std::string Session;
  std::string Checkpoint;  // required
  std::string Branch;
  std::string SHA;
  std::string Note;
};
struct CompleteReq {
  std::string Task;
  std::string Session;
  std::vector<std::string> Outputs;
  std::string Note;
  std::vector<int64_t> FindingsDone;
};
struct FailReq {
  std::string Task;
  std::string Session;
  std::string Reason;
};

// One finishing call as the three verbs share it.
struct finishReq {
  std::string task, session;
  std::string outcome, event, endState;
  bool unblocks = false;
  std::string checkpoint, branch, sha, note;
  std::map<std::string, json::Raw> data;
  std::vector<int64_t> findings;
};

// A session's question to the owner about one task.
struct AskReq {
  std::string Task;
  std::string Session;
  std::string Question;  // checked trimmed, stored as passed
  std::string Addressee;
  std::string Kind;
  std::vector<QuestionOption> Options;
  std::vector<std::string> Recommended;
  std::string Reading;  // R-n
  std::optional<::kesh::work::SatisfiedBy> SatisfiedBy;
  std::string RuleKey;
  std::string Checkpoint;
  std::string Branch;
  std::string SHA;
  std::string Agent;
  std::string Repository;
  std::vector<std::string> Fence;
  std::vector<std::string> AgentHomes;
  bool Sorter = false;       // never serialised
  bool Coordinator = false;  // never serialised
};
KESH_JSON_RECORD(AskReq, KESH_F(Task, "task"), KESH_F(Session, "session"),
                 KESH_F(Question, "question"), KESH_F(Addressee, "addressee", json::kOmitEmpty),
                 KESH_F(Kind, "kind", json::kOmitEmpty),
                 KESH_F(Options, "options", json::kOmitEmpty),
                 KESH_F(Recommended, "recommended", json::kOmitEmpty),
                 KESH_F(Reading, "reading", json::kOmitEmpty),
                 KESH_F(SatisfiedBy, "satisfied_by", json::kOmitEmpty),
                 KESH_F(RuleKey, "rule_key", json::kOmitEmpty),
                 KESH_F(Checkpoint, "checkpoint", json::kOmitEmpty),
                 KESH_F(Branch, "branch", json::kOmitEmpty), KESH_F(SHA, "sha", json::kOmitEmpty),
                 KESH_F(Agent, "agent", json::kOmitEmpty),
                 KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(Fence, "fence", json::kOmitEmpty),
                 KESH_F(AgentHomes, "agent_homes", json::kOmitEmpty));
// How live the asker is, worked out before the ask's transaction.
struct askerLiveness {
  bool live = false;
  std::string because;
};
// The doors an answer comes through.
inline const std::vector<std::string> AnswerDoors = {"app", "cli", "relay"};
// The owner's answer to a task's (or a step's or round's) open question.
struct AnswerReq {
  std::string Task;
  std::string Step;
  std::string Answer;
  std::string Via;
  std::string RelayedBy;
  std::vector<std::string> Options;
  bool ChoseNone = false;
};
KESH_JSON_RECORD(AnswerReq, KESH_F(Task, "task"), KESH_F(Step, "step", json::kOmitEmpty),
                 KESH_F(Answer, "answer"), KESH_F(Via, "via"),
                 KESH_F(RelayedBy, "relayed_by", json::kOmitEmpty),
                 KESH_F(Options, "options", json::kOmitEmpty),
                 KESH_F(ChoseNone, "chose_none", json::kOmitEmpty));
// What every answering verb returns, read by the notices to the asker.
struct Answered {
  ::kesh::work::Task Task;
  HumanRequest Question;
  std::optional<StepView> Step;  // a plan step's question: the step after the answer
  bool WasDraft = false;
  bool AskerMoved = false;
  std::string Repository;
  // Never serialised.
  std::optional<ExplorationView> Exploration;  // a round's question
  std::string ClosedBy;                        // "stop", "removal", or empty for a real answer
  std::vector<Answered> Closed;                // closed together with this one
};
KESH_JSON_RECORD(Answered, KESH_F(Task, "task"), KESH_F(Question, "question"),
                 KESH_F(Step, "step", json::kOmitEmpty),
                 KESH_F(WasDraft, "was_draft", json::kOmitEmpty),
                 KESH_F(AskerMoved, "asker_moved", json::kOmitEmpty),
                 KESH_F(Repository, "repository", json::kOmitEmpty));
// A decision on a draft, built by the work tool (never read from JSON).
// Instruction given means relaying the owner's words; absent means the
// decider sorts it on its own Reason.
struct DraftDecision {
  std::string Task;
  std::string Instruction;  // the owner's words, verbatim
  std::string Session;      // the calling (relaying) session
  std::string Agent;        // lower-cased before use
  std::string Repository;   // where the session stands
  std::vector<std::string> AgentHomes;
  std::vector<std::string> Fence;  // further repositories of the session's fence
  std::string Reason;
  bool Sorter = false;  // the caller is mirel
};
// The draft after the decision.
struct DraftDecided {
  ::kesh::work::Task Task;
  std::string Sentence;
  std::vector<::kesh::work::Answered> Answered;  // the questions it closed, by id; never serialised
  bool Sorted = false;                           // decided on mirel's words; never serialised
};
KESH_JSON_RECORD(DraftDecided, KESH_F(Task, "task"), KESH_F(Sentence, "sentence"));
// One wait taken off a folded task.
struct BlockMove {
  std::string Task;    // the waiter
  std::string From;    // the folded task it waited on
  std::string To;      // the survivor when the wait moved; empty when dropped
  std::string Reason;  // "", "survivor" or "circle"
  friend bool operator==(const BlockMove&, const BlockMove&) = default;
};
KESH_JSON_RECORD(BlockMove, KESH_F(Task, "task"), KESH_F(From, "from"), KESH_F(To, "to", json::kOmitEmpty),
                 KESH_F(Reason, "reason", json::kOmitEmpty));
// Open tasks folded into one survivor.
struct FoldReq {
  std::vector<std::string> Tasks;
  std::string Into;
  std::string Instruction;  // the owner's words, verbatim
  std::string Via;          // "agent" (or blank), "app", "cli" or "forge"
  std::string Session;
  std::string Agent;
  std::string Repository;
  std::vector<std::string> AgentHomes;
  std::vector<std::string> Fence;
  std::string Reason;
  bool Sorter = false;  // never serialised
};
KESH_JSON_RECORD(FoldReq, KESH_F(Tasks, "tasks"), KESH_F(Into, "into"),
                 KESH_F(Instruction, "instruction", json::kOmitEmpty), KESH_F(Via, "via"),
                 KESH_F(Session, "session", json::kOmitEmpty), KESH_F(Agent, "agent", json::kOmitEmpty),
                 KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(AgentHomes, "agent_homes", json::kOmitEmpty),
                 KESH_F(Fence, "fence", json::kOmitEmpty), KESH_F(Reason, "reason", json::kOmitEmpty));
// What a fold left.
struct Folded {
  ::kesh::work::Task Into;
  std::vector<::kesh::work::Task> Folded;
  std::vector<std::string> AlreadyFolded;
  std::vector<BlockMove> Moved;
  std::vector<std::string> Listed;
  std::string Sentence;
  std::vector<::kesh::work::Answered> Answered;  // never serialised
  bool Sorted = false;                           // never serialised
};
KESH_JSON_RECORD(Folded, KESH_F(Into, "into"), KESH_F(Folded, "folded", json::kOmitEmpty),
                 KESH_F(AlreadyFolded, "already_folded", json::kOmitEmpty),
                 KESH_F(Moved, "moved", json::kOmitEmpty), KESH_F(Listed, "listed_blockers", json::kOmitEmpty),
                 KESH_F(Sentence, "sentence"));
// A checked fold as foldInTx takes it: the request with its door, the
// acting agent (trimmed, lower case), the words recorded and the fence.
struct foldReq {
  FoldReq req;
  std::string door;
  std::string agent;
  std::string words;
  std::vector<std::string> fence;
};
// A reroute on the owner's words, relayed by an agent's session.
struct RerouteReq {
  std::string Task;
  std::string To;            // blank: the relaying agent
  std::string ToRepository;  // blank: the task's own
  std::string Instruction;   // the owner's words, verbatim
  std::string Checkpoint;
  std::string Branch;
  std::string SHA;
  std::string Session;
  std::string Agent;
  std::string Repository;
  std::vector<std::string> AgentHomes;
  std::vector<std::string> Fence;
  bool LaneDeclared = false;
};
KESH_JSON_RECORD(RerouteReq, KESH_F(Task, "task"), KESH_F(To, "to", json::kOmitEmpty),
                 KESH_F(ToRepository, "to_repository", json::kOmitEmpty), KESH_F(Instruction, "instruction"),
                 KESH_F(Checkpoint, "checkpoint", json::kOmitEmpty), KESH_F(Branch, "branch", json::kOmitEmpty),
                 KESH_F(SHA, "sha", json::kOmitEmpty), KESH_F(Session, "session"), KESH_F(Agent, "agent"),
                 KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(AgentHomes, "agent_homes", json::kOmitEmpty), KESH_F(Fence, "fence", json::kOmitEmpty),
                 KESH_F(LaneDeclared, "lane_declared", json::kOmitEmpty));
// What a reroute left.
struct Rerouted {
  ::kesh::work::Task Task;
  std::string From;
  std::string FromRepository;
  int64_t EndedAttempt = 0;
  std::string HoldReleasedFor;
  std::string Checkpoint;
  std::string Sentence;
};
KESH_JSON_RECORD(Rerouted, KESH_F(Task, "task"), KESH_F(From, "from"),
                 KESH_F(FromRepository, "from_repository", json::kOmitEmpty),
                 KESH_F(EndedAttempt, "ended_attempt", json::kOmitEmpty),
                 KESH_F(HoldReleasedFor, "hold_released_for", json::kOmitEmpty),
                 KESH_F(Checkpoint, "checkpoint", json::kOmitEmpty), KESH_F(Sentence, "sentence"));
// Whether and how an answer reached the asking session.
struct AnswerTold {
  std::string Session;
  std::string How;  // "socket", "queue", "notice" or "none"
  std::string Why;
  Time At;          // zero: now
};
// What a judge's pass ended, and what went wrong on the way (one line
// per error); a failed pass still names what it ended.
struct JudgeResult {
  std::vector<std::string> Ended;
  std::optional<Error> Err;
};
// What a filing key already made; at most one of the three is set.
struct Replayed {
  std::optional<::kesh::work::Task> Task;      // the task the key filed
  std::optional<::kesh::work::Task> Addendum;  // the task its words went to, Addendum marked replayed
  std::optional<::kesh::work::Pause> Pause;    // the pause met under the key, while it holds
  std::vector<::kesh::work::Label> pauseLabels;
  std::string pauseRepository;
};

// One relation between two board items, in stored order.
struct Relation {
  std::string A;
  std::string B;
  std::string Verdict;  // "related" or "separate"
  std::string Reason;
  std::string Source;  // "judged", "filing" or "sweep"
  std::string By;
  friend bool operator==(const Relation&, const Relation&) = default;
};

// An open task whose newest attempt was handed off on a branch.
struct HandedOffBranch {
  std::string TaskID;
  std::string Repository;  // empty when it has none
  std::string Branch;
  std::string CheckpointSHA;
  Time FirstStartedAt;
  std::vector<Ref> Refs;
  std::string HeldFor;
  std::string Session;  // of the handed-off attempt
  std::string State;
};

// The tasks claimed together with each task, and which of those ended.
struct Groups {
  std::map<std::string, std::vector<std::string>> Of;  // partners sorted by IDLess
  std::set<std::string> Ended;
};
// A reading of a worker's coming question, stored by mirel; written R-n.
struct Reading {
  int64_t ID = 0;
  std::string Task;  // T-n, or a launch step P-n/key
  QuestionPrepared Prepared;
  std::vector<std::string> Recommended;
  std::string ByAgent;
  std::string BySession;
  Time CreatedAt;
  int64_t QuestionID = 0;  // zero until a question used it
  friend bool operator==(const Reading&, const Reading&) = default;
};

// The request to store a reading.
struct PrepareReq {
  std::string Task;
  std::string Repository;  // the caller's, checked for a launch step
  std::string Session;
  std::string Agent;
  bool Sorter = false;  // the caller is mirel; never serialised
  std::optional<QuestionPrepared> Prepared;
  std::vector<std::string> Recommended;
};

// The model-attempt purposes and their ceilings a day.
inline constexpr std::string_view kRelatedWorkPurpose = "related_work";
inline constexpr int64_t kRelatedWorkCeiling = 150;
// Counted, not limited.
inline constexpr std::string_view kRelatedWorkSweepPurpose = "related_work_sweep";
inline constexpr int64_t kRelatedWorkSweepCeiling = 2147483647;

// "no agent named %q is declared %s — ..." as a Refusal.
Error notDeclared(std::string_view name, std::string_view where, std::string_view none,
                  const std::vector<std::string>& roster);

}  // namespace kesh::work
