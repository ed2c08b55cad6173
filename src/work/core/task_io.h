#pragma once
// The small reads and writes every verb of the work store makes on tasks,
// blockers, attempts, events and questions, inside the verb's transaction
// (the readers also work on a connection outside one). None of them opens a
// transaction, writes a journal row or decides anything about the work.
//
// Plain functions on the caller's connection and thread; no state is kept
// between calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/detail.h"
#include "work/core/records.h"

namespace kesh::work {

class Core;
struct deriveMemo;

// One blocker of a task: a task id or a plan step id.
struct blockerEdge {
  std::string ID;
  std::string Kind;    // "task" or "step"
  bool Known = false;  // the blocker could be judged
  bool Open = false;   // it still holds the task
  friend bool operator==(const blockerEdge&, const blockerEdge&) = default;
};

// A session's capacity as the store acts on it.
struct room {
  std::string Effective;  // "available", "draining" or "exhausted"
  std::string Declared;
  bool Capped = false;
  friend bool operator==(const room&, const room&) = default;
};

// A record kind with its own events table.
struct eventRecord {
  std::string_view table, events, idCol;
};
inline constexpr eventRecord kPlanEvents{"plans", "plan_events", "plan_id"};
inline constexpr eventRecord kExplorationEvents{"explorations", "exploration_events",
                                                "exploration_id"};

// An event's data: members written as a JSON object in key order.
using EventData = std::map<std::string, json::Raw>;
// One member's value as JSON ("null" for what the encoder refuses).
template <class T>
json::Raw rawOf(const T& v) {
  auto text = json::Encode(v);
  return json::Raw::Trusted(text ? std::move(*text) : std::string("null"));
}
// now + lease, held at the end of time rather than wrapping round.
inline Time leaseEnd(Time now, Duration lease) {
  return lease >= Time::max() - now ? Time::max() : now + lease;
}

// ---- tasks ----

// The task with its in-motion flag and its blockers. Errors: kErrNotFound
// wrapped "no such task: <id>"; "work: reading %s: %w"; "work: reading
// %s's created_at: %w" (and updated_at); blockerEdges'.
[[nodiscard]] Result<Task> loadTask(const Core& s, store::Db& q, std::string_view id);
// Each task's blocker edges in row order (blocker id order), read with one
// statement; a step blocker is open unless its derived view (through the
// memo, none: one of its own) has ended. Error: "work: reading the
// blockers of <ids>: %w".
[[nodiscard]] Result<std::map<std::string, std::vector<blockerEdge>>> blockerEdges(
    const Core& s, store::Db& q, deriveMemo* memo, const std::vector<std::string>& ids);
// Every task_blocks row, both kinds. Error: "work: reading the block graph: %w".
[[nodiscard]] Result<std::map<std::string, std::vector<std::string>, std::less<>>> blockEdges(
    store::Db& tx);
// Leaving "ready" drops a hold. Error: "work: moving %s to %s: %w".
[[nodiscard]] Status setState(store::Db& tx, std::string_view id, std::string_view state, Time now);
// Error: "work: holding %s for %s: %w".
[[nodiscard]] Status setHold(store::Db& tx, std::string_view id, std::string_view session, Time now);
// Releases only a ready task still held by holder; true when it did.
// Error: "work: releasing the hold on %s: %w".
[[nodiscard]] Result<bool> clearHold(store::Db& tx, std::string_view id, std::string_view holder,
                                     Time now);
// Error: "work: touching %s: %w".
[[nodiscard]] Status touch(store::Db& tx, std::string_view id, Time now);

// ---- events ----

// One events row; no data is "{}". Errors: "work: encoding a %s event on
// %s: %w", "work: appending a %s event on %s: %w".
[[nodiscard]] Status appendEvent(store::Db& tx, Time now, std::string_view kind,
                                 std::string_view task, std::string_view actor,
                                 const EventData& data = {});
// One row of a plan's or exploration's own events (a blank actor is "an
// unbound session"), then the record's updated_at. Errors: "work: encoding
// an event of %s: %w", "work: recording %s on %s: %w", "work: touching %s: %w".
[[nodiscard]] Status appendRecordEvent(store::Db& tx, const eventRecord& rec, Time now,
                                       std::string_view id, std::string_view kind,
                                       std::string_view actor, const EventData& data = {});
// The sentence of the task's newest "unblocked" event; empty without one.
// Error: "work: reading %s's unblock note: %w".
[[nodiscard]] Result<std::string> unblockNote(store::Db& tx, std::string_view task);
// The newest heartbeat of the session's attempt n on the task. Error:
// "work: reading the last heartbeat on %s: %w".
[[nodiscard]] Result<std::optional<Time>> lastHeartbeat(store::Db& q, std::string_view task,
                                                        std::string_view session, int64_t n);
// The session's capacity: the stated word, unless its last recorded word
// ranks at least as high; capped (by the store's callback) is exhausted.
// Error: "work: reading %s's declared capacity: %w".
[[nodiscard]] Result<room> sessionRoom(const Core& s, store::Db& tx, std::string_view session,
                                       std::string_view stated);

// ---- attempts ----

// The attempt columns, in the order scanAttempt reads them.
extern const std::string_view kAttemptColumns;
// The current row of st, read through kAttemptColumns. Errors: "work:
// reading an attempt's started_at: %w" (lease, ended_at, kept_at).
[[nodiscard]] Result<Attempt> scanAttempt(const store::Stmt& st);
// Each of these gives none when no row matches.
[[nodiscard]] Result<std::optional<Attempt>> activeAttempt(store::Db& tx, std::string_view task);
[[nodiscard]] Result<std::optional<Attempt>> lastAttempt(store::Db& tx, std::string_view task);
[[nodiscard]] Result<std::optional<Attempt>> lastAttemptOf(store::Db& tx, std::string_view task,
                                                           std::string_view session);
[[nodiscard]] Result<std::optional<Attempt>> attempt(store::Db& q, std::string_view task, int64_t n);

struct Checkpoint {
  std::string path, branch, sha;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
// Closes the attempt; an empty checkpoint path or note keeps the attempt's
// own. Error: "work: closing attempt %d on %s as %s: %w".
[[nodiscard]] Status endAttempt(store::Db& tx, const Attempt& a, std::string_view outcome, Time now,
                                const Checkpoint& cp, std::string_view note);
// The newest attempt's checkpoint that has a path; empty when none. Error:
// "work: reading %s's checkpoints: %w".
[[nodiscard]] Result<Checkpoint> latestCheckpoint(store::Db& tx, std::string_view task);

// ---- questions ----

// The 32 question columns, in the order scanRequest reads them.
extern const std::string_view kRequestColumns;
[[nodiscard]] Result<HumanRequest> scanRequest(const store::Stmt& st);
struct RequestDeclaration {
  std::optional<::kesh::work::SatisfiedBy> satisfiedBy;
  std::optional<AnswerEvent> event;
};
// None when the state is empty; the answering event only for the door
// "event" with an event time.
[[nodiscard]] Result<RequestDeclaration> declarationOf(std::string_view via, std::string_view url,
                                                std::string_view repo, std::string_view number,
                                                std::string_view state, std::string_view event_at,
                                                std::string_view event_sha);
// Error (a missing row too): "work: reading question %d: %w".
[[nodiscard]] Result<HumanRequest> request(store::Db& tx, int64_t id);
[[nodiscard]] Result<std::optional<HumanRequest>> latestAnsweredQuestion(store::Db& tx,
                                                                         std::string_view task);
// The task's unanswered question with the lowest id. Error: "work: reading
// the open question on %s: %w".
[[nodiscard]] Result<std::optional<HumanRequest>> oldestOpenQuestion(store::Db& tx, std::string_view task);

// How many of the task's findings are done; none without findings or on
// a file without the addenda table. Error: "work: counting %s's findings: %w".
[[nodiscard]] Result<std::optional<FindingsTally>> findingsTally(store::Db& q, std::string_view task);

// ---- generic ----

// A column's text into s; most of a row's texts are empty, and those need
// no copy.
inline void setText(std::string& s, std::string_view text) {
  if (text.empty()) {
    s.clear();
  } else {
    s.assign(text);
  }
}

// Runs a statement (outside the statement cache: texts may be built at run
// time) and scans every row; a scan error stops the read.
template <class T, class Scan, class... A>
[[nodiscard]] Result<std::vector<T>> queryAll(store::Db& q, Scan&& scan, std::string_view sql,
                                              const A&... args) {
  return store::AllOf<T>(q, {sql, {}, false}, std::forward<Scan>(scan), args...);
}

// Trimmed, without blanks and repeats, in first-seen order.
std::vector<std::string> dedupe(const std::vector<std::string>& words);
// Every trimmed column of a comma-separated list behind prefix, joined by ",".
std::string prefixed(std::string_view columns, std::string_view prefix);
// A UNIQUE constraint failure.
bool isUnique(const Error* err);
// Task blockers by number, then step blockers by id text; stable.
void sortBlockers(std::vector<Blocker>& blockers);

// ---- shared by every room ----

// The task the session's newest open attempt is on (as the agent, when one
// is given; agents trimmed, case aside); empty without a session. Error:
// "work: reading what %s holds as %s: %w".
[[nodiscard]] Result<std::string> liveAttemptAs(store::Db& q, std::string_view session, std::string_view agent);
// The task when the session ever held an attempt on it (as the agent, when
// asked); empty without a task. Error: "work: reading whether %s held %s: %w".
[[nodiscard]] Result<std::string> heldEverAs(store::Db& q, std::string_view session, std::string_view task,
                                             std::string_view agent, bool match_agent);
// "%s was folded into %s — <words>; its work goes on on %s." as a Refusal.
Error foldedAway(std::string_view words, const Task& folded);

// "%s (%s), which blocked this, %s[: note]." and the step variants.
std::string unblockSentence(std::string_view kind, std::string_view id, std::string_view title,
                            std::string_view outcome, std::string_view note);
// Releases what waited on an ended task or step: each blocked task with no
// other open blocker moves to ready with an "unblocked" event; a step's
// plan arms what follows it (through the core's armSuccessors hook), and
// the live plan steps a completed task carried end with it.
[[nodiscard]] Status afterEnded(const Core& core, store::Db& tx, std::string_view kind, std::string_view id,
                                std::string_view title, std::string_view outcome, std::string_view note,
                                Time now);

}  // namespace kesh::work
