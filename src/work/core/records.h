#pragma once
// The work store's records as its callers hold them: tasks, attempts,
// events, questions to the owner and the neighbouring records they carry
// (addenda, options, prepared readings, findings, blockers, the board's task
// detail). Their JSON keys are what the work tool, the owner's commands and
// the board return, so the tables beside each struct are contract. Members
// outside a table are never written.
//
// Plain values; the functions are pure and safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::work {

// ---- state words ----

// Every task state, in the board's order.
const std::vector<std::string>& taskStates();
// "ready", "blocked", "active", "waiting_for_human".
const std::vector<std::string>& openStates();
bool IsOpenState(std::string_view state);
bool IsEndedState(std::string_view state);
// "completed", "failed", "handed_off", "expired", "asked_human".
const std::vector<std::string>& attemptOutcomes();
// "words", "one_of", "any_of".
const std::vector<std::string>& questionKinds();
// "app", "cli", "relay", "event", "rule".
const std::vector<std::string>& answerChannels();
// "task", "step", "round".
const std::vector<std::string>& subjectKinds();

// ---- neighbouring records ----

// Where the filing session ran.
struct Provenance {
  std::string Repository;
  std::string Runtime;
  std::string Definition;
  std::string Machine;
  bool empty() const {
    return Repository.empty() && Runtime.empty() && Definition.empty() && Machine.empty();
  }
  friend bool operator==(const Provenance&, const Provenance&) = default;
};
KESH_JSON_RECORD(Provenance, KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(Runtime, "runtime", json::kOmitEmpty),
                 KESH_F(Definition, "definition", json::kOmitEmpty),
                 KESH_F(Machine, "machine", json::kOmitEmpty));

// How many of a task's findings are done.
struct FindingsTally {
  int64_t Done = 0;
  int64_t Total = 0;
  friend bool operator==(const FindingsTally&, const FindingsTally&) = default;
};
KESH_JSON_RECORD(FindingsTally, KESH_F(Done, "done"), KESH_F(Total, "total"));

// "%d of %d finding(s) done"; empty without a tally or with a zero total.
std::string FindingsLine(const std::optional<FindingsTally>& tally);

// Words added to a task after it was filed.
struct Addendum {
  int64_t ID = 0;
  std::string Task;
  std::string Kind;  // "fold", "finding", or another kind of added words
  std::string Title;
  std::string Summary;
  std::string Description;
  std::string Acceptance;
  std::string BySession;
  std::string ByAgent;
  std::string DiscoveredFrom;
  std::string FromTask;
  Time At;
  std::optional<Time> DoneAt;  // when a finding was ticked off
  bool Replayed = false;
  friend bool operator==(const Addendum&, const Addendum&) = default;
};
KESH_JSON_RECORD(Addendum, KESH_F(ID, "id"), KESH_F(Task, "task"), KESH_F(Kind, "kind"),
                 KESH_F(Title, "title"), KESH_F(Summary, "summary", json::kOmitEmpty),
                 KESH_F(Description, "description", json::kOmitEmpty),
                 KESH_F(Acceptance, "acceptance", json::kOmitEmpty),
                 KESH_F(BySession, "by_session", json::kOmitEmpty),
                 KESH_F(ByAgent, "by_agent", json::kOmitEmpty),
                 KESH_F(DiscoveredFrom, "discovered_from", json::kOmitEmpty),
                 KESH_F(FromTask, "from_task", json::kOmitEmpty),
                 KESH_F(At, "at", json::kTimeNano),
                 KESH_F(DoneAt, "done_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(Replayed, "replayed", json::kOmitEmpty));

// One option of a "one_of" or "any_of" question.
struct QuestionOption {
  std::string ID;
  std::string Label;
  std::string Consequence;
  std::string Ref;
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};
KESH_JSON_RECORD(QuestionOption, KESH_F(ID, "id"), KESH_F(Label, "label"),
                 KESH_F(Consequence, "consequence", json::kOmitEmpty),
                 KESH_F(Ref, "ref", json::kOmitEmpty));

// The project manager's prepared reading of a question.
struct QuestionPrepared {
  std::string Decision;
  std::string Context;
  std::string Reason;
  std::string Suggested;
  // Blank fields emptied; the others kept exactly, spaces and all.
  QuestionPrepared blanked() const;
  friend bool operator==(const QuestionPrepared&, const QuestionPrepared&) = default;
};
KESH_JSON_RECORD(QuestionPrepared, KESH_F(Decision, "decision", json::kOmitEmpty),
                 KESH_F(Context, "context", json::kOmitEmpty),
                 KESH_F(Reason, "reason", json::kOmitEmpty),
                 KESH_F(Suggested, "suggested", json::kOmitEmpty));

// The stored forms of options, option ids and prepared readings: blank text
// is none. Errors: "work: reading a question's options: %w", "work: reading
// option ids: %w", "work: decoding a question's prepared reading: %w".
[[nodiscard]] Result<std::vector<QuestionOption>> decodeOptions(std::string_view text);
[[nodiscard]] Result<std::vector<std::string>> decodeIDs(std::string_view text);
[[nodiscard]] Result<std::optional<QuestionPrepared>> decodePrepared(std::string_view text);
// Compact JSON, or empty text when there is nothing. Errors: "work:
// encoding a question's options: %w", "work: encoding option ids: %w",
// "work: encoding the prepared reading: %w".
[[nodiscard]] Result<std::string> encodeOptions(const std::vector<QuestionOption>& options);
[[nodiscard]] Result<std::string> encodeIDs(const std::vector<std::string>& ids);
[[nodiscard]] Result<std::string> encodePrepared(const std::optional<QuestionPrepared>& prepared);

// ---- task ----

struct Task {
  std::string ID;
  std::string Title;
  std::string Summary;
  std::string SummaryTier;  // "declared" or "derived"
  std::string Description;
  std::string Acceptance;
  std::string Assignment;
  std::string Repository;
  Provenance Filer;
  std::string Sponsor;
  std::string State;
  std::string CreatedBySession;
  std::string CreatedByAgent;
  std::string DiscoveredFrom;
  Time CreatedAt;
  Time UpdatedAt;
  std::string ReservedFor;                  // the session holding it; empty when not held
  std::vector<std::string> BlockedBy;       // task blockers, by task number
  std::vector<std::string> OpenBlockers;    // open task blockers, then open steps
  std::vector<std::string> BlockedBySteps;  // P-n/key, in text order
  std::string FoldedInto;
  std::string DraftedBy;
  std::string DraftedFrom;
  bool StepInMotion = false;  // DraftedFrom's plan is in motion
  std::optional<::kesh::work::Addendum> Addendum;
  std::optional<FindingsTally> Findings;
  std::string Reply;  // a sentence a finishing verb returns beside the task
  std::string LastAttempt;  // never written: the newest attempt's "n:outcome"

  // A draft made on a step of a plan in motion: mirel sorts it, not the owner.
  bool ForMirel() const { return State == "draft" && !DraftedFrom.empty() && StepInMotion; }
};
KESH_JSON_RECORD(Task, KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(Summary, "summary", json::kOmitEmpty),
                 KESH_F(SummaryTier, "summary_tier", json::kOmitEmpty),
                 KESH_F(Description, "description", json::kOmitEmpty),
                 KESH_F(Acceptance, "acceptance", json::kOmitEmpty),
                 KESH_F(Assignment, "assignment"),
                 KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(Filer, "filer", json::kOmitZero), KESH_F(Sponsor, "sponsor"),
                 KESH_F(State, "state"), KESH_F(CreatedBySession, "created_by_session"),
                 KESH_F(CreatedByAgent, "created_by_agent", json::kOmitEmpty),
                 KESH_F(DiscoveredFrom, "discovered_from", json::kOmitEmpty),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(UpdatedAt, "updated_at", json::kTimeNano),
                 KESH_F(ReservedFor, "reserved_for", json::kOmitEmpty),
                 KESH_F(BlockedBy, "blocked_by", json::kOmitEmpty),
                 KESH_F(OpenBlockers, "open_blockers", json::kOmitEmpty),
                 KESH_F(BlockedBySteps, "blocked_by_steps", json::kOmitEmpty),
                 KESH_F(FoldedInto, "folded_into", json::kOmitEmpty),
                 KESH_F(DraftedBy, "drafted_by", json::kOmitEmpty),
                 KESH_F(DraftedFrom, "drafted_from", json::kOmitEmpty),
                 KESH_F(Addendum, "addendum", json::kOmitEmpty),
                 KESH_F(Findings, "findings", json::kOmitEmpty));

// ---- mirel's queue ----

// One item waiting on mirel: a filed draft ("filed") or a task step of a
// plan in motion whose task was folded ("folded_step").
struct MirelItem {
  std::string Kind;
  std::string ID;
  std::string Title;
  std::string Assignment;
  std::string Repository;
  std::string FiledByAgent;
  std::string FiledBySession;
  std::string DiscoveredFrom;
  std::string From;  // P-n/key
  std::string Plan;  // split from From; empty when it is not a step id
  std::string Key;
  std::string PlanRepository;
  Time CreatedAt;
  std::string FoldedInto;

  // "<From> — folded into <FoldedInto>, waits on Mirel to settle it".
  std::string FoldedStepLine() const;
  // The same, said to mirel itself ("waits on you").
  std::string FoldedStepAsk() const;
  friend bool operator==(const MirelItem&, const MirelItem&) = default;
};
KESH_JSON_RECORD(MirelItem, KESH_F(Kind, "kind"), KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(Assignment, "assignment"), KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(FiledByAgent, "filed_by_agent", json::kOmitEmpty),
                 KESH_F(FiledBySession, "filed_by_session", json::kOmitEmpty),
                 KESH_F(DiscoveredFrom, "discovered_from", json::kOmitEmpty), KESH_F(From, "from"),
                 KESH_F(Plan, "plan"), KESH_F(Key, "key"),
                 KESH_F(PlanRepository, "plan_repository", json::kOmitEmpty),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(FoldedInto, "folded_into", json::kOmitEmpty));

// ---- attempt ----

struct Attempt {
  std::string TaskID;
  int64_t N = 0;
  std::string Session;
  std::string Agent;
  Time StartedAt;
  std::optional<Time> LeaseExpiresAt;  // absent once ended
  std::optional<Time> EndedAt;         // absent while live
  std::string Outcome;
  std::string CheckpointPath;
  std::string CheckpointBranch;
  std::string CheckpointSHA;
  std::string Note;
  int64_t Kept = 0;
  std::optional<Time> KeptAt;
  std::string EndedBy;  // the judge's proof when it ended the attempt for its session

  bool Live() const { return !EndedAt.has_value(); }
  // The ending words of the proof, or "the last try expired" without one.
  std::string HowItEnded() const;
};
KESH_JSON_RECORD(Attempt, KESH_F(TaskID, "task_id"), KESH_F(N, "n"), KESH_F(Session, "session"),
                 KESH_F(Agent, "agent"), KESH_F(StartedAt, "started_at", json::kTimeNano),
                 KESH_F(LeaseExpiresAt, "lease_expires_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(EndedAt, "ended_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(Outcome, "outcome", json::kOmitEmpty),
                 KESH_F(CheckpointPath, "checkpoint_path", json::kOmitEmpty),
                 KESH_F(CheckpointBranch, "checkpoint_branch", json::kOmitEmpty),
                 KESH_F(CheckpointSHA, "checkpoint_sha", json::kOmitEmpty),
                 KESH_F(Note, "note", json::kOmitEmpty), KESH_F(Kept, "kept", json::kOmitEmpty),
                 KESH_F(KeptAt, "kept_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(EndedBy, "ended_by", json::kOmitEmpty));

// ---- event ----

struct Event {
  int64_t ID = 0;
  Time At;
  std::string Kind;
  std::string TaskID;
  std::string Actor;
  json::Raw Data;
};
KESH_JSON_RECORD(Event, KESH_F(ID, "id"), KESH_F(At, "at", json::kTimeNano), KESH_F(Kind, "kind"),
                 KESH_F(TaskID, "task_id"), KESH_F(Actor, "actor"),
                 KESH_F(Data, "data", json::kOmitEmpty));

// ---- questions ----

// The pull request whose reaching a state answers a question. Its number
// reads from JSON digits or text alike (see the codec below).
struct SatisfiedBy {
  std::string URL;
  std::string Repo;
  std::string Number;
  std::string State;
  friend bool operator==(const SatisfiedBy&, const SatisfiedBy&) = default;
};

}  // namespace kesh::work

namespace kesh::json {

// number: JSON digits or a JSON string give the same text; null, "" or a
// missing key give none; other kinds fail with "satisfied_by.number is a
// pull request's number, as digits or text: %w".
template <>
struct Codec<work::SatisfiedBy> {
  static constexpr std::string_view kTypeName = "work.SatisfiedBy";
  static void Encode(Writer& w, const work::SatisfiedBy& s);
  static Status Decode(DecodeState& st, const Value& v, work::SatisfiedBy& out);
};

}  // namespace kesh::json

namespace kesh::work {

// The event that answered a question.
struct AnswerEvent {
  std::string URL;
  std::string State;
  Time At;
  std::string SHA;
  friend bool operator==(const AnswerEvent&, const AnswerEvent&) = default;
};
KESH_JSON_RECORD(AnswerEvent, KESH_F(URL, "url"), KESH_F(State, "state"),
                 KESH_F(At, "at", json::kTimeNano), KESH_F(SHA, "sha", json::kOmitEmpty));

// The standing rule that answered a question, as the question shows it.
struct AnswerRule {
  std::string ID;
  std::string Label;  // the chosen options' labels in option order, joined by ", "
  friend bool operator==(const AnswerRule&, const AnswerRule&) = default;
};
KESH_JSON_RECORD(AnswerRule, KESH_F(ID, "id"), KESH_F(Label, "label"));

struct HumanRequest {
  int64_t ID = 0;
  std::string TaskID;
  std::string StepPlan;  // P-n, or E-n for a round question
  std::string StepKey;   // the step key, or "round-k"
  std::string Question;
  std::string AskedBySession;
  Time AskedAt;
  std::string Addressee;
  std::string Kind;  // "words", "one_of", "any_of"
  std::vector<QuestionOption> Options;
  std::vector<std::string> Recommended;
  std::optional<QuestionPrepared> Prepared;
  std::string PreparedBy;
  int64_t PreparedReading = 0;
  std::optional<::kesh::work::SatisfiedBy> SatisfiedBy;
  std::string RuleKey;
  std::string RuleKeyDropped;
  bool Draft = false;
  std::string AskAgent;
  std::string draftAsker;
  bool onPlanInMotion = false;
  std::string Answer;
  std::optional<Time> AnsweredAt;
  std::string AnsweredVia;
  std::optional<AnswerEvent> Event;
  std::string RuleID;
  std::string RelayedBySession;
  std::vector<std::string> ChosenOptions;
  std::string AnsweredBy;
  bool AgentTurnSince = false;
  std::string ToldSession;
  Time ToldAt;
  std::string ToldHow;
  std::string ToldWhy;

  bool Answered() const { return AnsweredAt.has_value(); }
  // The rule that answered, or none unless answered via "rule".
  std::optional<::kesh::work::AnswerRule> AnswerRule() const;
  // "plan/key" for a step or round question, else the task id.
  std::string Subject() const;
};
KESH_JSON_RECORD(HumanRequest, KESH_F(ID, "id"), KESH_F(TaskID, "task_id"),
                 KESH_F(StepPlan, "step_plan", json::kOmitEmpty),
                 KESH_F(StepKey, "step_key", json::kOmitEmpty), KESH_F(Question, "question"),
                 KESH_F(AskedBySession, "asked_by_session"),
                 KESH_F(AskedAt, "asked_at", json::kTimeNano),
                 KESH_F(Addressee, "addressee", json::kOmitEmpty),
                 KESH_F(Kind, "kind", json::kOmitEmpty),
                 KESH_F(Options, "options", json::kOmitEmpty),
                 KESH_F(Recommended, "recommended", json::kOmitEmpty),
                 KESH_F(Prepared, "prepared", json::kOmitEmpty),
                 KESH_F(SatisfiedBy, "satisfied_by", json::kOmitEmpty),
                 KESH_F(RuleKey, "rule_key", json::kOmitEmpty),
                 KESH_F(RuleKeyDropped, "rule_key_dropped", json::kOmitEmpty),
                 KESH_F(Draft, "draft", json::kOmitEmpty),
                 KESH_F(Answer, "answer", json::kOmitEmpty),
                 KESH_F(AnsweredAt, "answered_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(AnsweredVia, "answered_via", json::kOmitEmpty),
                 KESH_F(Event, "event", json::kOmitEmpty),
                 KESH_F(RuleID, "rule_id", json::kOmitEmpty),
                 KESH_F(RelayedBySession, "relayed_by_session", json::kOmitEmpty),
                 KESH_F(ChosenOptions, "chosen_options", json::kOmitEmpty),
                 KESH_F(AnsweredBy, "answered_by", json::kOmitEmpty),
                 KESH_F(AgentTurnSince, "agent_has_taken_a_turn_since", json::kOmitEmpty));

// The answer as said: the chosen options' labels joined by ", " (or "none
// of the options, deliberately" for an answered any_of with options and
// none chosen), then the trimmed words, joined by " — ".
std::string Said(const HumanRequest& q);

// What a task folded into another brings along.
struct FromFolded {
  std::string Task;
  std::string Title;
  std::optional<HumanRequest> Answer;
  std::string Checkpoint;
  std::string CheckpointBranch;
  std::string CheckpointSHA;
};
KESH_JSON_RECORD(FromFolded, KESH_F(Task, "task"), KESH_F(Title, "title"),
                 KESH_F(Answer, "answer", json::kOmitEmpty),
                 KESH_F(Checkpoint, "checkpoint", json::kOmitEmpty),
                 KESH_F(CheckpointBranch, "checkpoint_branch", json::kOmitEmpty),
                 KESH_F(CheckpointSHA, "checkpoint_sha", json::kOmitEmpty));

// ---- the board's detail ----

// One blocker line of a task's detail.
struct Blocker {
  std::string Task;
  std::string State;
  std::string Kind;  // "task" or "step"
  std::string Title;
  bool Ended = false;
  friend bool operator==(const Blocker&, const Blocker&) = default;
};
KESH_JSON_RECORD(Blocker, KESH_F(Task, "task"), KESH_F(State, "state"),
                 KESH_F(Kind, "kind", json::kOmitEmpty), KESH_F(Title, "title", json::kOmitEmpty),
                 KESH_F(Ended, "ended", json::kOmitEmpty));

// The data of a "hold_released" event.
struct HoldRelease {
  std::string Session;
  Time EndedAt;
  std::string Reason;
  friend bool operator==(const HoldRelease&, const HoldRelease&) = default;
};
KESH_JSON_RECORD(HoldRelease, KESH_F(Session, "session"),
                 KESH_F(EndedAt, "ended_at", json::kTimeNano),
                 KESH_F(Reason, "reason", json::kOmitEmpty));

// Who a task is held for, since when, and the release that ended a hold.
struct HoldReading {
  std::string heldFor;
  std::optional<Time> heldSince;
  std::optional<HoldRelease> released;
  friend bool operator==(const HoldReading&, const HoldReading&) = default;
};

// One reference seen in a task's work (an issue or pull request).
struct Ref {
  std::string Kind;
  std::string Repo;
  std::string ID;
  std::string Source;
  Time SeenAt;
  friend bool operator==(const Ref&, const Ref&) = default;
};
KESH_JSON_RECORD(Ref, KESH_F(Kind, "kind"), KESH_F(Repo, "repo", json::kOmitEmpty), KESH_F(ID, "id"),
                 KESH_F(Source, "source", json::kOmitEmpty), KESH_F(SeenAt, "seen_at", json::kTimeNano));

// One file path a task touched.
struct Path {
  std::string Path;
  std::string Source;
  Time SeenAt;  // written even when zero
  friend bool operator==(const struct Path&, const struct Path&) = default;
};
KESH_JSON_RECORD(Path, KESH_F(Path, "path"), KESH_F(Source, "source", json::kOmitEmpty),
                 KESH_F(SeenAt, "seen_at", json::kTimeNano));

// What replaced a plan step after an amendment.
struct PlanReplacedBy {
  std::string Step;
  std::string Title;
  std::string Task;
  std::string Line;
  std::string Card;
  friend bool operator==(const PlanReplacedBy&, const PlanReplacedBy&) = default;
};
KESH_JSON_RECORD(PlanReplacedBy, KESH_F(Step, "step", json::kOmitEmpty),
                 KESH_F(Title, "title", json::kOmitEmpty), KESH_F(Task, "task", json::kOmitEmpty),
                 KESH_F(Line, "line"), KESH_F(Card, "card", json::kOmitEmpty));

// The plan step a task was filed for.
struct DetailPlanStep {
  std::string Plan;
  std::string Key;
  std::string Title;
  std::string PlanTitle;
  std::optional<::kesh::work::PlanReplacedBy> ReplacedBy;
  friend bool operator==(const DetailPlanStep&, const DetailPlanStep&) = default;
};
KESH_JSON_RECORD(DetailPlanStep, KESH_F(Plan, "plan"), KESH_F(Key, "key"), KESH_F(Title, "title"),
                 KESH_F(PlanTitle, "plan_title", json::kOmitEmpty),
                 KESH_F(ReplacedBy, "replaced_by", json::kOmitEmpty));

// Who sorted a task's draft, from its events (never written).
struct SortedBy {
  std::string By;
  std::string Outcome;  // the event's kind: "filed", "declined" or "folded"
  std::string Into;
  std::string Reason;
  friend bool operator==(const SortedBy&, const SortedBy&) = default;
};

// The detail of one task as the board reads it. Questions in the detail's
// order, events oldest first; Blocking holds the ids of the tasks waiting on
// this one, in T-number order; Paths are the paths of Touched (at most 24),
// PathsMore how many more were touched.
struct TaskDetail {
  ::kesh::work::Task Task;
  std::vector<Attempt> Attempts;
  std::vector<HumanRequest> Questions;
  std::vector<Blocker> Blockers;
  std::vector<std::string> Blocking;
  std::vector<::kesh::work::Event> Events;
  std::vector<::kesh::work::Ref> Refs;
  std::vector<std::string> Paths;
  int64_t PathsMore = 0;
  std::vector<::kesh::work::Path> Touched;
  std::vector<Addendum> Addenda;
  std::optional<DetailPlanStep> PlanStep;

  HoldReading Hold() const;
  // The last question with an answer time, or none.
  std::optional<HumanRequest> LastAnswer() const;
  // The newest "filed", "declined" or "folded" event whose data names a
  // sorted_by, or none.
  std::optional<SortedBy> Sorted() const;
};
KESH_JSON_RECORD(TaskDetail, KESH_F(Task, "task"), KESH_F(Attempts, "attempts", json::kOmitEmpty),
                 KESH_F(Questions, "questions", json::kOmitEmpty),
                 KESH_F(Blockers, "blockers", json::kOmitEmpty),
                 KESH_F(Blocking, "blocking", json::kOmitEmpty),
                 KESH_F(Events, "events", json::kOmitEmpty), KESH_F(Refs, "refs", json::kOmitEmpty),
                 KESH_F(Paths, "paths", json::kOmitEmpty),
                 KESH_F(PathsMore, "paths_more", json::kOmitEmpty),
                 KESH_F(Touched, "touched", json::kOmitEmpty),
                 KESH_F(Addenda, "addenda", json::kOmitEmpty),
                 KESH_F(PlanStep, "plan_step", json::kOmitEmpty));

// ---- subjects, ids and sentences ----

// "step" for a plan step id, "round" for an exploration id or an id whose
// part before the first "/" is one, else "task".
std::string SubjectKind(std::string_view id);
// The trimmed text splits at its first "/" into a plan id and a step key.
struct StepID {
  std::string plan;
  std::string key;
  bool ok = false;
};
StepID SplitStepID(std::string_view id);
// Whether the trimmed text is E-n.
bool IsExplorationID(std::string_view id);
// One "?" per id joined by ",", and the ids as arguments in order.
std::pair<std::string, std::vector<std::string>> inArgs(const std::vector<std::string>& ids);

// "<agent> reports available; its session is capped — treating as
// exhausted." ("this agent" for a blank agent).
std::string CapacityConflict(std::string_view agent);
// Whether a filing that names an addition, a link or a separation answers a
// pause (the create request's fields, passed apart).
bool AnswersPause(std::string_view add_to, bool links, const std::vector<std::string>& separate_from);
// The refusal when a filing's key already filed a task and add_to is given.
std::string AddToAfterFiled(std::string_view filed, std::string_view add_to);
// Hour and minute on the same date as now, weekday and time within seven
// days, else day, month and time; hour and minute alone for a zero now.
std::string ClockWordsOn(Time t, Time now);

}  // namespace kesh::work

namespace kesh::work {

// One offered task, as the available verb returns it.
struct Offer {
  ::kesh::work::Task Task;
  bool Continuation = false;  // continues an attempt that handed off or asked the owner
  int64_t Attempt = 0;        // the task's last attempt
  std::string Checkpoint;
  std::string CheckpointBranch;
  std::string CheckpointSHA;
  std::optional<HumanRequest> Answer;  // the latest answered question
  std::string Note;
  std::string RefState;
  std::vector<::kesh::work::Addendum> Addenda;
  std::vector<::kesh::work::FromFolded> FromFolded;
};
KESH_JSON_RECORD(Offer, KESH_F(Task, "task"), KESH_F(Continuation, "continuation", json::kOmitEmpty),
                 KESH_F(Attempt, "attempt", json::kOmitEmpty),
                 KESH_F(Checkpoint, "checkpoint", json::kOmitEmpty),
                 KESH_F(CheckpointBranch, "checkpoint_branch", json::kOmitEmpty),
                 KESH_F(CheckpointSHA, "checkpoint_sha", json::kOmitEmpty),
                 KESH_F(Answer, "answer", json::kOmitEmpty), KESH_F(Note, "note", json::kOmitEmpty),
                 KESH_F(RefState, "ref_state", json::kOmitEmpty),
                 KESH_F(Addenda, "addenda", json::kOmitEmpty),
                 KESH_F(FromFolded, "from_folded", json::kOmitEmpty));

// Stable: continuations first, then those in the standing repository (when
// one is given), then older tasks, equal creation times by task number.
void sortOffers(std::vector<Offer>& offers, std::string_view standing);

}  // namespace kesh::work
