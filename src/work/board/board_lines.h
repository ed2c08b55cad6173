#pragma once
// The parts of one board line (one agent in one repository): the questions
// that wait on the owner or were answered and not yet acted on, the one-line
// queue summary, and the pile-up verdict with the moment it next changes;
// beside them the board's drafts, the lines that own an open question, each
// open task's addenda and the week's flow per repository.
//
// Reads only: each runs its queries on a pooled connection of the store (or
// the connection it is given) and writes nothing. Safe to call from several
// threads at once; no state is kept between calls.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "work/core/questionfacts.h"
#include "wire/topics_work.h"
#include "work/core/records.h"
#include "base/sync/mutex.h"

namespace kesh::store {
class Db;
class Stmt;
}  // namespace kesh::store

namespace kesh::work {

class Asks;
class Core;

// ---- the line ----

struct DraftRow {
  std::string ID;
  std::string Title;
  std::string ByAgent;
  std::string BySession;
  std::string DiscoveredFrom;
  Time CreatedAt;
  friend bool operator==(const DraftRow&, const DraftRow&) = default;
};
KESH_JSON_RECORD(DraftRow, KESH_F(ID, "id"), KESH_F(Title, "title"), KESH_F(ByAgent, "by_agent", json::kOmitEmpty),
                 KESH_F(BySession, "by_session", json::kOmitEmpty),
                 KESH_F(DiscoveredFrom, "discovered_from", json::kOmitEmpty),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano));

// One open task as the board lists it.
struct TaskRow {
  std::string ID;
  std::string Title;
  std::string Summary;
  std::string SummaryTier;
  std::string Repository;  // as stored
  std::string State;
  int64_t Attempt = 0;  // the latest attempt's number
  bool HasCheckpoint = false;
  std::string LeasedTo;  // the latest attempt's session while it has not ended
  std::string ReservedFor;
  std::string FoldedInto;
  std::vector<std::string> OpenBlockers;  // blocked tasks only
  std::string CreatedBy;
  Time CreatedAt;
  std::optional<wire::WorkIssue> Issue;
  std::optional<wire::TakenBy> Taken;
  std::optional<wire::TaskFiledBy> FiledBy;
  int64_t AddendaCount = 0;
  std::optional<FindingsTally> Findings;
  bool IsContinuation = false;  // an attempt before the latest left a checkpoint
  std::vector<::kesh::work::Attempt> Attempts;
  std::vector<Ref> Refs;
  std::vector<std::string> Paths;
  int64_t PathsMore = 0;
  std::vector<::kesh::work::Path> Touched;
};
KESH_JSON_RECORD(TaskRow, KESH_F(ID, "id"), KESH_F(Title, "title"), KESH_F(Summary, "summary", json::kOmitEmpty),
                 KESH_F(SummaryTier, "summary_tier", json::kOmitEmpty),
                 KESH_F(Repository, "repository", json::kOmitEmpty), KESH_F(State, "state"),
                 KESH_F(Attempt, "attempt", json::kOmitEmpty),
                 KESH_F(HasCheckpoint, "has_checkpoint", json::kOmitEmpty),
                 KESH_F(LeasedTo, "leased_to", json::kOmitEmpty),
                 KESH_F(ReservedFor, "reserved_for", json::kOmitEmpty),
                 KESH_F(FoldedInto, "folded_into", json::kOmitEmpty),
                 KESH_F(OpenBlockers, "open_blockers", json::kOmitEmpty),
                 KESH_F(CreatedBy, "created_by", json::kOmitEmpty), KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(Issue, "issue", json::kOmitEmpty), KESH_F(Taken, "taken_by", json::kOmitEmpty),
                 KESH_F(FiledBy, "filed_by", json::kOmitEmpty),
                 KESH_F(AddendaCount, "addenda_count", json::kOmitEmpty),
                 KESH_F(Findings, "findings", json::kOmitEmpty),
                 KESH_F(IsContinuation, "is_continuation", json::kOmitEmpty),
                 KESH_F(Attempts, "attempts", json::kOmitEmpty), KESH_F(Refs, "refs", json::kOmitEmpty),
                 KESH_F(Paths, "paths", json::kOmitEmpty), KESH_F(PathsMore, "paths_more", json::kOmitEmpty),
                 KESH_F(Touched, "touched", json::kOmitEmpty));

// One agent's queue in one repository. The counts come first: the summary
// and the pile-up verdict read only them.
struct AgentWork {
  std::string Agent;
  std::string Repository;  // as stored on the row that made the line
  int64_t Active = 0;
  int64_t Ready = 0;  // offered here: not hidden by the mirror
  int64_t Taken = 0;
  int64_t Blocked = 0;
  int64_t WaitingForHuman = 0;
  std::optional<Time> OldestReadyAt;  // the earliest creation among the counted ready tasks
  bool PilingUp = false;
  std::string PilingBecause;
  std::string QueueTrend;  // "piling_up" or "steady"
  std::string QueueSummary;
  std::vector<OpenQuestion> Questions;
  std::vector<TaskRow> Tasks;
  std::vector<DraftRow> Drafts;
};
KESH_JSON_RECORD(AgentWork, KESH_F(Agent, "agent"), KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(Active, "active"), KESH_F(Ready, "ready"), KESH_F(Taken, "taken", json::kOmitEmpty),
                 KESH_F(Blocked, "blocked"), KESH_F(WaitingForHuman, "waiting_for_human"),
                 KESH_F(OldestReadyAt, "oldest_ready_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(PilingUp, "piling_up", json::kOmitEmpty),
                 KESH_F(PilingBecause, "piling_because", json::kOmitEmpty),
                 KESH_F(QueueTrend, "queue_trend", json::kOmitEmpty),
                 KESH_F(QueueSummary, "queue_summary", json::kOmitEmpty),
                 KESH_F(Questions, "questions", json::kOmitEmpty), KESH_F(Tasks, "tasks", json::kOmitEmpty),
                 KESH_F(Drafts, "drafts", json::kOmitEmpty));

// ---- questions ----

// The actors that are never the agent: "the daemon's scan", "the daemon's
// forge poll", "kesh", "rule".
const std::vector<std::string>& daemonActors();
// The SQL condition, over the question alias h and the task alias t, of an
// answer given by a pull request's event that the asking session has
// already acted on since.
const std::string& answerSettled();

// One of this file's fixed question selections (a predicate and an
// ordering); nothing outside can make one, so no outside text reaches the
// query.
class questionSelection {
 public:
  // Unanswered and listed, by id.
  static const questionSelection& Unanswered();
  // Answered on an open task, not a draft's answered question, not settled;
  // the twenty most recent answers first.
  static const questionSelection& Answered();
  const std::string& predicate() const { return predicate_; }
  const std::string& ordering() const { return ordering_; }
  // How the questions join their tasks: "CROSS JOIN" reads the questions
  // first (the unanswered ones through their own index), "JOIN" leaves the
  // order to SQLite.
  std::string_view join() const { return join_; }

 private:
  questionSelection(std::string predicate, std::string ordering, std::string_view join)
      : predicate_(std::move(predicate)), ordering_(std::move(ordering)), join_(join) {}
  std::string predicate_, ordering_;
  std::string_view join_;
};

// The answered questions considered per line.
inline constexpr int kAnsweredConsidered = 20;

// Where withTail puts each column after the 32 question columns.
using tailDest = std::variant<std::string*, bool*>;
// The question of the current row (scanRequest), then column 32 on into
// the destinations in order. Errors: scanRequest's.
[[nodiscard]] Result<HumanRequest> withTail(const store::Stmt& st, std::span<const tailDest> extra);

// The line's questions of the selection, each with its draft asker and
// whether its task is a live step of a plan in motion. The rows read so
// far stay in out when the read fails part way. Errors: "work: reading
// %s's questions: %w" (the agent) for the query; a row's own error as it
// is.
[[nodiscard]] Status questionRows(const Context& ctx, Core& s, std::string_view agent, std::string_view repository,
                                  const questionSelection& sel, std::vector<HumanRequest>& out);

// A board line as the question reads scope it: the agent, and the
// repository key, none for a line without a repository.
using questionLine = std::pair<std::string, std::optional<std::string>>;
[[nodiscard]] questionLine questionLineOf(std::string_view agent, std::string_view repository);
// The unanswered listed questions of every line, by id within each line.
using unansweredByLine = std::map<questionLine, std::vector<HumanRequest>>;
// Each line's Unanswered rows as questionRows reads them, in one read over
// the open questions rather than one per line. Error: "work: reading the
// board's questions: %w" for the query; a row's own error as it is.
[[nodiscard]] Status unansweredOfEveryLine(const Context& ctx, Core& s, unansweredByLine& out);

// Whether an event on the task later than at is a turn of the agent (a kind
// outside notATurn by an actor outside daemonActors). q is a pooled
// connection or an open transaction. Error: "work: reading what happened on
// %s after %s: %w" (the task, the stamped time).
[[nodiscard]] Result<bool> agentTurnSince(const Context& ctx, store::Db& q, std::string_view task, Time at);

// Receives the error of one question's facts; the question stays listed.
using FactErrorSink = std::function<void(const Error&)>;
// The unanswered questions by id, then the answered ones the agent has not
// acted on, oldest answer first; the unanswered ones are taken from
// unanswered (unansweredOfEveryLine's rows of the line) when given.
// Without answered, the line is known to have no answered question on a
// task not ended, and they are not read. blocking, when given, holds
// every task that blocks a blocked task (questionFacts'). Errors: the
// reads' and the turn checks'; no list then.
[[nodiscard]] Result<std::vector<OpenQuestion>> openQuestions(const Context& ctx, Core& s, Asks& asks,
                                                              std::string_view agent,
                                                              std::string_view repository,
                                                              const FactErrorSink& onFactError = {},
                                                              std::vector<HumanRequest>* unanswered = nullptr,
                                                              bool answered = true,
                                                              const std::set<std::string, std::less<>>* blocking =
                                                                  nullptr);

// ---- summary and pile-up ----

// "2 ready · 1 waiting on you", "4 blocked" or "nothing open".
std::string queueSummary(const AgentWork& line);

struct pileUp {
  bool piling = false;
  std::string because;       // the sentence, only while piling
  std::optional<Time> next;  // when the verdict or its wording next changes
  friend bool operator==(const pileUp&, const pileUp&) = default;
};
// The verdict under the store's rule. Errors: "work: reading %s's last
// claim: %w" (the agent), for the read and for a stored time that does not
// parse.
[[nodiscard]] Result<pileUp> judgePileUp(const Context& ctx, Core& s, const AgentWork& line, Time now);

// Below an hour to the nearest minute, from an hour on to the nearest hour;
// halves up.
Duration round(Duration d);
// The next moment after now at which the age since since, rounded, changes.
Time roundFlip(Time since, Time now);
// candidate when it is set, after now, and before next (or next is unset);
// otherwise next.
std::optional<Time> sooner(std::optional<Time> next, std::optional<Time> candidate, Time now);

// ---- drafts, tallies and the week's flow ----

// A draft with the line it belongs on; the asked pairs fill only agent and
// repository.
struct snapshotDraft {
  std::string agent;
  std::string repository;  // as stored, empty when none
  DraftRow row;
  friend bool operator==(const snapshotDraft&, const snapshotDraft&) = default;
};

struct addendaTally {
  int64_t count = 0;
  FindingsTally findings;
  friend bool operator==(const addendaTally&, const addendaTally&) = default;
};

struct FlowTally {
  std::string Repository;
  int64_t Created = 0;
  int64_t Addenda = 0;
  int64_t Finished = 0;
  int64_t Folded = 0;
  friend bool operator==(const FlowTally&, const FlowTally&) = default;
};
KESH_JSON_RECORD(FlowTally, KESH_F(Repository, "repository"), KESH_F(Created, "created"),
                 KESH_F(Addenda, "addenda"), KESH_F(Finished, "finished"), KESH_F(Folded, "folded"));

struct Flow {
  Time Since;
  std::vector<FlowTally> Repositories;  // by repository key; always written
  friend bool operator==(const Flow&, const Flow&) = default;
};
KESH_JSON_RECORD(Flow, KESH_F(Since, "since", json::kTimeNano), KESH_F(Repositories, "repositories", json::kAlwaysArray));

// "task_created", "released", "filed", "addendum_added", "absorbed",
// "completed", "failed", "folded".
const std::vector<std::string>& flowKinds();

// The drafts by agent, creation and id number, without those drafted from
// a step of a plan in motion. The drafts read so far stay in out on a
// failure. Errors: "work: reading the drafts: %w"; "work: reading %s's
// created_at: %w".
[[nodiscard]] Status snapshotDrafts(const Context& ctx, Core& s, std::vector<snapshotDraft>& out);
// The distinct (agent, repository) of open or failed tasks with a listed
// unanswered question, by agent then repository. The pairs read so far stay
// in out on a failure. Error: "work: reading the tasks asked about: %w".
[[nodiscard]] Status askedRows(const Context& ctx, Core& s, std::vector<snapshotDraft>& out);
// Each open task's addenda and findings, in one grouped query; none on a
// file without the addenda table. The tasks read so far stay in out on a
// failure. Error: "work: reading the addenda counts: %w".
[[nodiscard]] Status addendaTallies(const Context& ctx, Core& s, std::map<std::string, addendaTally>& out);

struct flowRead {
  ::kesh::work::Flow flow;
  std::optional<Time> earliest;  // the earliest event time that parsed
};
// What the flow reads from each event's data, kept by event id between
// reads so that a board read reads whole, by id, only the events written
// since the last one, and the week's older events by kind, task, time and
// id alone: event rows are appended, never rewritten, and their ids are
// never reused. An event at or below the kept mark that is not kept (one
// that came into the week some other way) or whose kind differs from the
// kept one makes the read read every event again; so does one whose task or
// stored time is not the kept one. Safe for concurrent use: a read takes
// the memo, and a read meanwhile reads everything.
class flowMemo {
 public:
  struct facts {
    size_t kind = 0;  // index into flowKinds()
    std::string state, via, intoState;
    int64_t from = 0, drafts = 0;
    bool late = false, wasDraft = false;
    std::string task, at;       // as stored
    int64_t id = 0;
    std::optional<Time> when;   // at, when it reads
    uint64_t pass = 0;          // the last pass that read the event
  };
  struct kept {
    std::unordered_map<int64_t, facts> byID;
    int64_t mark = -1;  // every event in the week up to this id is in byID; -1: none read
    uint64_t pass = 0;  // how many passes made it
  };
  kept take();
  void put(kept k);

 private:
  kesh::Mutex mu_;
  kept kept_ KESH_GUARDED_BY(mu_);
};
// A task's repository as stored ('' for none) and state, as the flow reads
// them; the views are the caller's.
struct flowTask {
  std::string_view repository, state;
};
// The caller's task with an id, or null for one it did not read; a task
// found stays where it is until the flow's read returns.
using flowTasks = std::function<const flowTask*(std::string_view id)>;
// The week's flow from since on, in one query. Error: "work: reading the
// week's flow: %w", and no flow. memo (may be null) keeps what each event's
// data gave between calls; the result is the same with or without it.
// known (may be null) has tasks the caller read in the same read
// transaction, so that they are not looked up again; any other task is.
[[nodiscard]] Result<flowRead> flowSince(const Context& ctx, Core& s, Time since, flowMemo* memo = nullptr,
                                         const flowTasks* known = nullptr);

// ---- the facts beside an open question (questionfacts.cpp) ----

// Who answering would let resume at once: none without a board agent or a
// store that sees sessions. Errors: the hold rule's.
[[nodiscard]] Result<std::optional<QuestionResumes>> wouldResume(const Context& ctx, Core& s, Asks& asks,
                                                                 std::string_view board_agent,
                                                                 const HumanRequest& q);
// Fills rec.Unblocks for an open question; what answering would resume is
// not looked up for a question on a draft (q.draftAsker set). blocking,
// when given, holds every task that blocks a task in the blocked state as
// a task blocker: a question's task not in it unblocks none, and its
// dependents are not read. On error leaves it unset.
[[nodiscard]] Status questionFacts(const Context& ctx, Core& s, Asks& asks, std::string_view board_agent,
                                   OpenQuestion& rec,
                                   const HumanRequest& q,
                                   const std::set<std::string, std::less<>>* blocking = nullptr);
// Fills rec.Prepared and rec.PreparedLine; q.onPlanInMotion says whether
// the task is a live step of a plan in motion.
void preparedFacts(std::string_view board_agent, OpenQuestion& rec, const HumanRequest& q);

}  // namespace kesh::work
