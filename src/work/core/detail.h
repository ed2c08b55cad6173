#pragma once
// The bounded detail of one task, as the desktop app gets it when it opens
// the task: every list capped with a flag for more, every long text cut on a
// character boundary with its full length, the whole record at most 1 MiB of
// JSON. The work store fills it (ReadDetail); the daemon's bridge adds what
// only it knows (the fields marked "bridge"); ValidateDetail checks it before
// it is sent, and DetailErrorStatus turns a failure into the reply's status
// word.
//
// Plain data; the functions are pure and safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "work/core/questionfacts.h"
#include "work/core/records.h"
#include "work/core/standing.h"
#include "wire/topics_work.h"

namespace kesh::work {

// The most encoded bytes a detail may take.
inline constexpr size_t kMaxDetailBytes = 1048576;
// The most bytes a long text keeps, and any other text.
inline constexpr size_t kMaxDetailLongText = 32768;
inline constexpr size_t kMaxDetailText = 4096;
// The items of a capped list, of the attempts, of a completion's outputs.
inline constexpr size_t kDetailListCap = 24;
inline constexpr size_t kDetailAttemptsCap = 20;
inline constexpr size_t kDetailOutputsCap = 6;
// A chosen option's label, and a JSON column read as evidence.
inline constexpr size_t kMaxDetailOptionLabel = 1024;
inline constexpr size_t kMaxDetailEvidence = 65536;

inline constexpr Sentinel kErrDetailTooLarge{
    "task details exceed the supported size; read the full task with kesh work show",
    Code::kFailedPrecondition};
inline constexpr Sentinel kErrDetailBusy{"task detail readers are busy; try Refresh shortly",
                                         Code::kUnavailable};
inline constexpr Sentinel kErrNotFound{"no such task", Code::kNotFound};
inline constexpr Sentinel kErrDetailUnsupported{
    "the configured work service does not provide the bounded detail endpoint",
    Code::kFailedPrecondition};
inline constexpr Sentinel kErrUnreachable{"the work service is unreachable", Code::kUnavailable};

// The linked GitHub issue as a task carries it (the mirror's record).
using TaskIssue = wire::WorkIssue;

// A long text, kept whole or cut on a character boundary.
struct DetailText {
  std::string Text;
  bool Truncated = false;  // Text is shorter than the stored text
  int64_t FullBytes = 0;   // the stored text's length in bytes
  friend bool operator==(const DetailText&, const DetailText&) = default;
};
KESH_JSON_RECORD(DetailText, KESH_F(Text, "text"), KESH_F(Truncated, "truncated"),
                 KESH_F(FullBytes, "full_bytes"));

// The text read from a column (its first characters) with the column's
// full length in bytes: over kMaxDetailLongText bytes it keeps the longest
// valid UTF-8 prefix of at most that many bytes.
DetailText detailText(std::string text, int64_t full_bytes);

// One capped list: absent Items is a list that is missing (the check
// refuses it), an empty one is written [].
template <class T>
struct DetailList {
  std::optional<std::vector<T>> Items;
  bool HasMore = false;
  friend bool operator==(const DetailList&, const DetailList&) = default;
};
template <class T>
constexpr auto KeshJsonDescribe(const DetailList<T>*) {
  using KeshJsonSelf_ = DetailList<T>;
  return ::kesh::json::internal::MakeDescriptor("DetailList", KESH_F(Items, "items"),
                                                KESH_F(HasMore, "has_more"));
}

struct DetailSource {
  std::string Kind;
  int64_t EventID = 0;
  int64_t QuestionID = 0;
  int64_t Attempt = 0;
  friend bool operator==(const DetailSource&, const DetailSource&) = default;
};
KESH_JSON_RECORD(DetailSource, KESH_F(Kind, "kind"), KESH_F(EventID, "event_id", json::kOmitEmpty),
                 KESH_F(QuestionID, "question_id", json::kOmitEmpty),
                 KESH_F(Attempt, "attempt", json::kOmitEmpty));

struct DetailArtifact {
  std::string Kind;
  std::string Ref;
  std::string URL;
  std::string Availability;
  std::string Reason;
  DetailSource Source;
  std::string PRState;
  std::optional<Time> PRStateAt;
  std::string PRMergeable;
  std::optional<Time> At;
  friend bool operator==(const DetailArtifact&, const DetailArtifact&) = default;
};
KESH_JSON_RECORD(DetailArtifact, KESH_F(Kind, "kind"), KESH_F(Ref, "ref"), KESH_F(URL, "url", json::kOmitEmpty),
                 KESH_F(Availability, "availability"), KESH_F(Reason, "reason", json::kOmitEmpty),
                 KESH_F(Source, "source"), KESH_F(PRState, "pr_state", json::kOmitEmpty),
                 KESH_F(PRStateAt, "pr_state_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(PRMergeable, "pr_mergeable", json::kOmitEmpty),
                 KESH_F(At, "at", json::kTimeNano, json::kOmitEmpty));

// The newest "completed" event.
struct DetailCompletion {
  int64_t EventID = 0;
  int64_t Attempt = 0;
  Time At;
  bool Late = false;
  bool Superseded = false;
  DetailText Note;  // the note of attempt Attempt
  DetailList<DetailArtifact> Outputs;
  bool EvidenceTruncated = false;  // the event's data was too large to read
  friend bool operator==(const DetailCompletion&, const DetailCompletion&) = default;
};
KESH_JSON_RECORD(DetailCompletion, KESH_F(EventID, "event_id"), KESH_F(Attempt, "attempt"),
                 KESH_F(At, "at", json::kTimeNano), KESH_F(Late, "late"), KESH_F(Superseded, "superseded"),
                 KESH_F(Note, "note"), KESH_F(Outputs, "outputs"),
                 KESH_F(EvidenceTruncated, "evidence_truncated"));

struct DetailOption {
  std::string ID;
  std::string Label;
  friend bool operator==(const DetailOption&, const DetailOption&) = default;
};
KESH_JSON_RECORD(DetailOption, KESH_F(ID, "id"), KESH_F(Label, "label"));

// The newest question asked on the task.
struct DetailQuestion {
  int64_t ID = 0;
  std::string Status;  // "open" or "answered"
  DetailText Question;
  Time AskedAt;
  std::string AskedBy;
  std::optional<DetailText> Answer;
  std::optional<Time> AnsweredAt;
  std::string AnsweredBy;
  std::string Via;
  DetailList<DetailOption> ChosenOptions;
  bool EvidenceTruncated = false;  // the option lists were too large to read
  std::optional<AnswerEvent> Event;
  std::vector<QuestionPR> PRs;
  friend bool operator==(const DetailQuestion&, const DetailQuestion&) = default;
};
KESH_JSON_RECORD(DetailQuestion, KESH_F(ID, "id"), KESH_F(Status, "status"), KESH_F(Question, "question"),
                 KESH_F(AskedAt, "asked_at", json::kTimeNano), KESH_F(AskedBy, "asked_by"),
                 KESH_F(Answer, "answer", json::kOmitEmpty),
                 KESH_F(AnsweredAt, "answered_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(AnsweredBy, "answered_by", json::kOmitEmpty), KESH_F(Via, "via", json::kOmitEmpty),
                 KESH_F(ChosenOptions, "chosen_options"), KESH_F(EvidenceTruncated, "evidence_truncated"),
                 KESH_F(Event, "event", json::kOmitEmpty), KESH_F(PRs, "prs", json::kOmitEmpty));

// One thing the task waits on: a task, or a plan step (ID P-n/key).
struct DetailBlocker {
  std::string ID;
  std::string State;
  bool Open = false;
  std::string Kind;  // "task" or "step"
  std::string Title;
  bool Ended = false;
  friend bool operator==(const DetailBlocker&, const DetailBlocker&) = default;
};
KESH_JSON_RECORD(DetailBlocker, KESH_F(ID, "id"), KESH_F(State, "state"), KESH_F(Open, "open"),
                 KESH_F(Kind, "kind", json::kOmitEmpty), KESH_F(Title, "title", json::kOmitEmpty),
                 KESH_F(Ended, "ended", json::kOmitEmpty));

struct DetailDependency {
  std::string ID;
  friend bool operator==(const DetailDependency&, const DetailDependency&) = default;
};
KESH_JSON_RECORD(DetailDependency, KESH_F(ID, "id"));

struct DetailRef {
  std::string Kind;
  std::string Repo;
  std::string ID;
  std::string Source;
  Time SeenAt;
  friend bool operator==(const DetailRef&, const DetailRef&) = default;
};
KESH_JSON_RECORD(DetailRef, KESH_F(Kind, "kind"), KESH_F(Repo, "repo"), KESH_F(ID, "id"),
                 KESH_F(Source, "source"), KESH_F(SeenAt, "seen_at", json::kTimeNano));

// A path named in the task's text.
struct DetailPath {
  std::string Path;
  std::string Source;
  std::optional<Time> SeenAt;
  friend bool operator==(const DetailPath&, const DetailPath&) = default;
};
KESH_JSON_RECORD(DetailPath, KESH_F(Path, "path"), KESH_F(Source, "source"),
                 KESH_F(SeenAt, "seen_at", json::kTimeNano, json::kOmitEmpty));

struct DetailCheckpoint {
  std::string Path;
  std::string Branch;
  std::string SHA;
  friend bool operator==(const DetailCheckpoint&, const DetailCheckpoint&) = default;
};
KESH_JSON_RECORD(DetailCheckpoint, KESH_F(Path, "path"), KESH_F(Branch, "branch", json::kOmitEmpty),
                 KESH_F(SHA, "sha", json::kOmitEmpty));

struct DetailAttempt {
  int64_t N = 0;
  std::string Session;
  std::string Outcome;
  Time StartedAt;
  std::optional<Time> EndedAt;
  DetailText Note;
  std::optional<DetailCheckpoint> Checkpoint;
  std::string EndedBy;
  std::string Agent;  // never written: for the standing line
  friend bool operator==(const DetailAttempt&, const DetailAttempt&) = default;
};
KESH_JSON_RECORD(DetailAttempt, KESH_F(N, "n"), KESH_F(Session, "session"),
                 KESH_F(Outcome, "outcome", json::kOmitEmpty), KESH_F(StartedAt, "started_at", json::kTimeNano),
                 KESH_F(EndedAt, "ended_at", json::kTimeNano, json::kOmitEmpty), KESH_F(Note, "note"),
                 KESH_F(Checkpoint, "checkpoint", json::kOmitEmpty),
                 KESH_F(EndedBy, "ended_by", json::kOmitEmpty));

struct DetailFiler {
  std::string Agent;
  std::string Session;
  friend bool operator==(const DetailFiler&, const DetailFiler&) = default;
};
KESH_JSON_RECORD(DetailFiler, KESH_F(Agent, "agent", json::kOmitEmpty),
                 KESH_F(Session, "session", json::kOmitEmpty));

struct DetailAddendum {
  int64_t ID = 0;
  std::string Kind;
  std::string Title;
  std::string Summary;
  DetailText Description;
  DetailFiler Filer;
  std::string DiscoveredFrom;
  std::string FromTask;
  Time At;
  std::optional<Time> DoneAt;
  friend bool operator==(const DetailAddendum&, const DetailAddendum&) = default;
};
KESH_JSON_RECORD(DetailAddendum, KESH_F(ID, "id"), KESH_F(Kind, "kind"), KESH_F(Title, "title"),
                 KESH_F(Summary, "summary", json::kOmitEmpty), KESH_F(Description, "description"),
                 KESH_F(Filer, "filer"), KESH_F(DiscoveredFrom, "discovered_from", json::kOmitEmpty),
                 KESH_F(FromTask, "from_task", json::kOmitEmpty), KESH_F(At, "at", json::kTimeNano),
                 KESH_F(DoneAt, "done_at", json::kTimeNano, json::kOmitEmpty));

struct DetailAbsorbedTask {
  std::string ID;
  std::string Title;
  Time FoldedAt;
  friend bool operator==(const DetailAbsorbedTask&, const DetailAbsorbedTask&) = default;
};
KESH_JSON_RECORD(DetailAbsorbedTask, KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(FoldedAt, "folded_at", json::kTimeNano));

// The two lists that also count what lies beyond their items.
struct DetailAddenda {
  std::optional<std::vector<DetailAddendum>> Items;
  bool HasMore = false;
  int64_t More = 0;
  friend bool operator==(const DetailAddenda&, const DetailAddenda&) = default;
};
KESH_JSON_RECORD(DetailAddenda, KESH_F(Items, "items"), KESH_F(HasMore, "has_more"), KESH_F(More, "more"));
struct DetailAbsorbed {
  std::optional<std::vector<DetailAbsorbedTask>> Items;
  bool HasMore = false;
  int64_t More = 0;
  friend bool operator==(const DetailAbsorbed&, const DetailAbsorbed&) = default;
};
KESH_JSON_RECORD(DetailAbsorbed, KESH_F(Items, "items"), KESH_F(HasMore, "has_more"), KESH_F(More, "more"));

// Filled by the bridge.
struct DetailMainOutput {
  std::string Label;
  std::string Kind;
  DetailFiler By;
  std::string Ref;
  std::string URL;
  Time At;
  friend bool operator==(const DetailMainOutput&, const DetailMainOutput&) = default;
};
KESH_JSON_RECORD(DetailMainOutput, KESH_F(Label, "label"), KESH_F(Kind, "kind"), KESH_F(By, "by"),
                 KESH_F(Ref, "ref"), KESH_F(URL, "url", json::kOmitEmpty), KESH_F(At, "at", json::kTimeNano));

// Filled by the bridge.
struct PlanDocument {
  std::string Kind;
  std::string Role;
  std::string Label;
  std::string Ref;
  std::string URL;
  std::string Step;
  std::string Task;
  std::optional<Time> At;
  std::string Source;
  std::string PRState;
  friend bool operator==(const PlanDocument&, const PlanDocument&) = default;
};
KESH_JSON_RECORD(PlanDocument, KESH_F(Kind, "kind"), KESH_F(Role, "role"), KESH_F(Label, "label"),
                 KESH_F(Ref, "ref"), KESH_F(URL, "url", json::kOmitEmpty), KESH_F(Step, "step", json::kOmitEmpty),
                 KESH_F(Task, "task", json::kOmitEmpty), KESH_F(At, "at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(Source, "source"), KESH_F(PRState, "pr_state", json::kOmitEmpty));

// Filled by the bridge.
struct DetailWorking {
  std::string Run;
  std::string Agent;
  std::string Line;
  int64_t PartsDone = 0;
  int64_t PartsTotal = 0;
  std::optional<WorkingETA> ETA;
  std::optional<Time> EndedAt;
  friend bool operator==(const DetailWorking&, const DetailWorking&) = default;
};
KESH_JSON_RECORD(DetailWorking, KESH_F(Run, "run"), KESH_F(Agent, "agent", json::kOmitEmpty),
                 KESH_F(Line, "line", json::kOmitEmpty), KESH_F(PartsDone, "parts_done", json::kOmitEmpty),
                 KESH_F(PartsTotal, "parts_total", json::kOmitEmpty), KESH_F(ETA, "eta", json::kOmitEmpty),
                 KESH_F(EndedAt, "ended_at", json::kTimeNano, json::kOmitEmpty));

// Filled by the bridge.
struct DetailPR {
  std::string URL;
  std::string Name;
  std::string State;
  bool Draft = false;
  std::string Checks;
  bool DraftKnown = false;   // never written
  bool ChecksKnown = false;  // never written
  friend bool operator==(const DetailPR&, const DetailPR&) = default;
};
KESH_JSON_RECORD(DetailPR, KESH_F(URL, "url"), KESH_F(Name, "name"), KESH_F(State, "state", json::kOmitEmpty),
                 KESH_F(Draft, "draft", json::kOmitEmpty), KESH_F(Checks, "checks", json::kOmitEmpty));

// The task's own fields.
struct DetailTask {
  std::string ID;
  DetailText Title;
  std::string Summary;
  std::string SummaryTier;
  std::string State;
  std::string Assignment;
  std::string Repository;
  std::optional<::kesh::work::Provenance> Provenance;
  std::string AgentID;  // bridge
  std::string Sponsor;
  std::string CreatedByAgent;
  std::string CreatedBySession;
  std::string DiscoveredFrom;
  std::string FoldedInto;
  std::optional<TaskIssue> Issue;
  std::optional<wire::TakenBy> TakenBy;
  std::optional<wire::TaskFiledBy> FiledBy;
  Time CreatedAt;
  Time UpdatedAt;
  friend bool operator==(const DetailTask&, const DetailTask&) = default;
};
KESH_JSON_RECORD(DetailTask, KESH_F(ID, "id"), KESH_F(Title, "title"), KESH_F(Summary, "summary", json::kOmitEmpty),
                 KESH_F(SummaryTier, "summary_tier", json::kOmitEmpty), KESH_F(State, "state"),
                 KESH_F(Assignment, "assignment"), KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(Provenance, "provenance", json::kOmitEmpty),
                 KESH_F(AgentID, "agent_id", json::kOmitEmpty), KESH_F(Sponsor, "sponsor"),
                 KESH_F(CreatedByAgent, "created_by_agent", json::kOmitEmpty),
                 KESH_F(CreatedBySession, "created_by_session"),
                 KESH_F(DiscoveredFrom, "discovered_from", json::kOmitEmpty),
                 KESH_F(FoldedInto, "folded_into", json::kOmitEmpty), KESH_F(Issue, "issue", json::kOmitEmpty),
                 KESH_F(TakenBy, "taken_by", json::kOmitEmpty), KESH_F(FiledBy, "filed_by", json::kOmitEmpty),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano), KESH_F(UpdatedAt, "updated_at", json::kTimeNano));

struct Detail {
  DetailTask Task;
  DetailText Description;
  DetailText Acceptance;
  std::optional<DetailCompletion> LatestCompletion;
  std::optional<DetailQuestion> LatestQuestion;
  DetailList<DetailArtifact> Artifacts;  // bridge; the store's read leaves it empty
  DetailList<DetailBlocker> Blockers;
  DetailList<DetailDependency> Blocking;
  DetailList<DetailRef> Refs;
  DetailList<DetailPath> Paths;
  DetailList<::kesh::work::Path> Touched;
  DetailList<DetailAttempt> Attempts;  // newest first
  std::optional<DetailAddenda> Addenda;
  std::optional<DetailAbsorbed> Absorbed;
  std::optional<DetailMainOutput> MainOutput;  // bridge
  std::optional<DetailPlanStep> PlanStep;
  std::vector<PlanDocument> Documents;  // bridge
  std::optional<::kesh::work::Standing> Standing;  // bridge
  std::vector<std::string> OpenBlockers;  // never written: for the standing line
  std::vector<Ref> StandingRefs;          // never written: every ref, for the bridge
  std::optional<DetailWorking> Working;   // bridge
  std::vector<DetailPR> PRs;              // bridge
  friend bool operator==(const Detail&, const Detail&) = default;
};
KESH_JSON_RECORD(Detail, KESH_F(Task, "task"), KESH_F(Description, "description"),
                 KESH_F(Acceptance, "acceptance"), KESH_F(LatestCompletion, "latest_completion", json::kOmitEmpty),
                 KESH_F(LatestQuestion, "latest_question", json::kOmitEmpty), KESH_F(Artifacts, "artifacts"),
                 KESH_F(Blockers, "blockers"), KESH_F(Blocking, "blocking"), KESH_F(Refs, "refs"),
                 KESH_F(Paths, "paths"), KESH_F(Touched, "touched"), KESH_F(Attempts, "attempts"),
                 KESH_F(Addenda, "addenda", json::kOmitEmpty), KESH_F(Absorbed, "absorbed", json::kOmitEmpty),
                 KESH_F(MainOutput, "main_output", json::kOmitEmpty),
                 KESH_F(PlanStep, "plan_step", json::kOmitEmpty),
                 KESH_F(Documents, "documents", json::kOmitEmpty), KESH_F(Standing, "standing", json::kOmitEmpty),
                 KESH_F(Working, "working", json::kOmitEmpty), KESH_F(PRs, "prs", json::kOmitEmpty));

// Ok when the detail may be sent. Errors, the first that applies: "the
// detail reply contains no task" (none, or no task id); a consistency
// sentence for a record that contradicts itself; kErrDetailTooLarge for a
// text, list or the whole JSON over its bound (serialised or not); the
// encoder's own error.
[[nodiscard]] Status ValidateDetail(const Detail* d);

// The status word of a task detail reply for err (matched through
// wrapping): "busy", "not_found", "too_large", "unsupported", else
// "unavailable".
std::string_view DetailErrorStatus(const Error& err);

}  // namespace kesh::work
