#pragma once
// What ended lately, read from the work store for the engine's view of what
// arrived since the owner last looked and for a machine's summary for its
// teams; and one repository's tasks for the Scratchpad's check against the
// board. The engine reaches each by asking whether its work store offers the
// interface. Plain records and interfaces; the reads write nothing, keep no
// state and are safe for concurrent use.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/records.h"

namespace kesh::work {

// A task completed since an instant, at its newest completion.
struct CompletedTask {
  std::string ID;
  std::string Title;
  std::string Summary;      // empty when none
  std::string SummaryTier;  // where the summary came from; empty when none
  std::string Agent;        // the task's assignment
  std::string Repository;   // empty when none
  Time At;                  // the completion event's time
  std::vector<std::string> URLs;  // the completion's "outputs"
  friend bool operator==(const CompletedTask&, const CompletedTask&) = default;
};

// An agent's newest attempt that completed, was handed off or failed.
struct EndedTask {
  std::string ID;
  std::string Title;
  std::string Summary;
  std::string SummaryTier;
  std::string Ended;  // the attempt's outcome
  Time At;            // when the attempt ended
  friend bool operator==(const EndedTask&, const EndedTask&) = default;
};

// A task that completed or failed since an instant and still stands so.
struct EndedRow {
  std::string ID;
  std::string Title;
  std::string Agent;
  std::string Repository;
  std::string How;  // the task's state, "completed" or "failed"
  Time At;          // the newest event of that kind
  friend bool operator==(const EndedRow&, const EndedRow&) = default;
};

// A question of a task answered otherwise than by the owner.
struct AnsweredRow {
  std::string Task;
  std::string Agent;       // the task's assignment
  std::string Repository;  // empty when none
  std::string Via;         // "event" for a merge, "rule" for a standing rule; empty when not recorded
  std::string By;
  std::string RuleID;
  std::string Number;  // the satisfying pull request's number
  std::string URL;     // and its link
  Time At;
  friend bool operator==(const AnsweredRow&, const AnsweredRow&) = default;
};

// A list cut at its limit, with how many matched before the cut.
template <class Row>
struct Counted {
  std::vector<Row> Rows;
  int64_t Total = 0;
};

// A limit between 1 and 200 as given; any other means 200.
int recentLimit(int limit);

// The four reads of what ended. Each is one statement on a pooled
// connection with no transaction of its own; since is compared as stored
// text (at or after counts). Every failure returns no rows.
class RecentReader {
 public:
  virtual ~RecentReader() = default;
  // Answers since the instant that record an answerer not among selves
  // (blank names dropped), or came by "event" or "rule"; newest first.
  // Questions of no task (plan steps, rounds) never appear. Errors: "work:
  // reading what was answered without you since %s: %w", "work: reading
  // %s's answer instant: %w".
  [[nodiscard]] virtual Result<Counted<AnsweredRow>> AnsweredWithoutYou(const Context& ctx, Time since,
                                                                        const std::vector<std::string>& selves,
                                                                        int limit) = 0;
  // Tasks now "completed" with a completion since the instant, each once at
  // its newest; the limit counts completion events, so fewer tasks may come
  // back. Errors: "work: reading what completed since %s: %w", "work:
  // reading %s's completion instant: %w".
  [[nodiscard]] virtual Result<std::vector<CompletedTask>> Completed(const Context& ctx, Time since,
                                                                     int limit) = 0;
  // Tasks whose current state, "completed" or "failed", was reached by an
  // event since the instant; newest first, ties by id as text. Errors:
  // "work: reading what ended since %s: %w", "work: reading %s's end
  // instant: %w".
  [[nodiscard]] virtual Result<Counted<EndedRow>> Ended(const Context& ctx, Time since, int limit) = 0;
  // Each attempt agent, exactly as stored, to its newest attempt that
  // completed, was handed off or failed. Errors: "work: reading what each
  // agent last finished: %w", "work: reading %s's end instant: %w".
  [[nodiscard]] virtual Result<std::map<std::string, EndedTask>> LastEnded(const Context& ctx) = 0;
};

// What blocks a Scratchpad task: another task or a plan step.
struct ScratchpadBlocker {
  std::string ID;     // task id, or plan id "/" step key
  std::string State;  // the task's state; a step's state line, "completed" or "unknown step"
  std::string Kind;   // "task" or "step"
  Time ClosedAt;      // when the blocker closed; zero while open or not known
  friend bool operator==(const ScratchpadBlocker&, const ScratchpadBlocker&) = default;
};
KESH_JSON_RECORD(ScratchpadBlocker, KESH_F(ID, "id"), KESH_F(State, "state"), KESH_F(Kind, "kind"),
                 KESH_F(ClosedAt, "closed_at", json::kTimeNano));

// One task of a repository as the Scratchpad checks it.
struct ScratchpadTask {
  std::string ID;
  std::string Title;
  std::string Summary;
  std::string Assignment;
  std::string Repository;
  std::string State;
  std::string CreatedBySession;
  std::string CreatedByAgent;
  Time CreatedAt;  // zero when the stored text does not read
  Time UpdatedAt;  // zero when the stored text does not read
  std::vector<ScratchpadBlocker> Blockers;  // tasks first, then steps
  // In attempt order; only TaskID, N, Session, Agent, StartedAt,
  // LeaseExpiresAt, EndedAt, Outcome, CheckpointPath and Note are filled.
  std::vector<Attempt> Attempts;

  // Whether the state is an ended one.
  bool Closed() const;
};
// Its JSON form, which the Scratchpad's inputs key is written from.
KESH_JSON_RECORD(ScratchpadTask, KESH_F(ID, "id"), KESH_F(Title, "title"), KESH_F(Summary, "summary"),
                 KESH_F(Assignment, "assignment"), KESH_F(Repository, "repository"),
                 KESH_F(State, "state"), KESH_F(CreatedBySession, "created_by_session"),
                 KESH_F(CreatedByAgent, "created_by_agent"),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(UpdatedAt, "updated_at", json::kTimeNano), KESH_F(Blockers, "blockers"),
                 KESH_F(Attempts, "attempts"));

// The most tasks one Scratchpad read returns.
inline constexpr int ScratchpadTaskCap = 2000;

class ScratchpadReader {
 public:
  virtual ~ScratchpadReader() = default;
  // The repository's tasks that are open, or were created or updated at or
  // after since: open ones first, then the most recently updated, up to
  // ScratchpadTaskCap, returned oldest created first (ties by id as text).
  // A blank repository reads nothing. Errors: "work: reading the
  // scratchpad's tasks: %w", "work: reading the scratchpad's blockers: %w",
  // "work: reading the scratchpad's step blockers: %w", "work: reading the
  // scratchpad's attempts: %w"; a step view's own error unchanged.
  [[nodiscard]] virtual Result<std::vector<ScratchpadTask>> ScratchpadTasks(const Context& ctx,
                                                                            std::string_view repository,
                                                                            Time since) = 0;
};

}  // namespace kesh::work
