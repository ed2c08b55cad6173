#pragma once
// Ending a task for a cause outside its holder: a close, deletion or move of
// its GitHub issue, a merge, a plan's stop; reading such an ending back, and
// the refusal every holder's verb gives a session that holds nothing on the
// task, which reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

struct outsideEnding {
  std::string Outcome;  // "completed" or "failed"
  std::string Event;
  std::string Actor;
  std::string Reason;
  std::optional<EventData> Data;
  bool QueueIssue = false;
  std::optional<std::vector<std::string>> Outputs;
};

struct closeFact {
  std::string By;
  std::string StateReason;
  std::string Holder;
  std::string Asker;
  Time At;
  int64_t Attempt = 0;
  int64_t DuplicateOf = 0;
  bool HolderExpired = false;
  std::string closedHow() const;
};

std::string CloseReasonWords(std::string_view reason, int64_t duplicate_of);
std::string closedWords(const IssueStateChange& c);

// Ends a task that has not ended, in the caller's transaction. Errors: the
// attempt, state, event, queue and release writes'.
[[nodiscard]] Status endFromOutside(Core& s, const Context& ctx, store::Db& tx, const Task& t,
                                    const outsideEnding& e, Time now);

// The task's last attempt when it expired at most 60 s before now.
[[nodiscard]] Result<std::optional<Attempt>> sweptJustBefore(const Context& ctx, store::Db& tx,
                                                             std::string_view task, Time now);
// Who waits on the task: the newest unanswered asker, or its hold.
[[nodiscard]] Result<std::string> openAskerOf(const Context& ctx, store::Db& tx, const Task& t);

// The data of the task's newest non-late "completed" or "failed" event.
[[nodiscard]] Result<std::optional<std::string>> newestEnding(const Context& ctx, store::Db& q,
                                                              std::string_view task);
[[nodiscard]] Result<std::optional<closeFact>> closedOnGitHub(const Context& ctx, store::Db& q,
                                                              std::string_view task);
Error closedRefusal(std::string_view task, const closeFact& f);

// Records the former holder's or asker's finishing words once per attempt,
// after GitHub ended the task, and gives the caller's reply. A Refusal when
// another open task holds the reopened issue; nothing is written then.
[[nodiscard]] Result<std::string> lateOnGitHubClose(const Context& ctx, store::Db& tx, const Task& t,
                                                    const Attempt& a, const finishReq& r, const closeFact& f,
                                                    Time now);

// How a task was ended by its plan, read back from its ending event.
struct planFact {
  std::string Plan;
  std::string Step;
  std::string Cause;
  std::string By;
  std::string Words;
  std::string Holder;
  std::string Asker;
  int64_t Attempt = 0;
  bool HolderExpired = false;
};

// None when the task's newest real ending was not its plan's. Error:
// "work: reading how %s ended: %w".
[[nodiscard]] Result<std::optional<planFact>> endedByPlan(const Context& ctx, store::Db& q, std::string_view task);
Error planRefusal(std::string_view task, const planFact& f);

// What a completion on a merge recorded.
struct mergeFact {
  std::string URL;     // the merge's link
  std::string Reason;  // the change's line
  friend bool operator==(const mergeFact&, const mergeFact&) = default;
};

// The merge fact of an ending event's data; none unless it decodes and its
// "completed_on" is "merge".
std::optional<mergeFact> MergeFactOf(std::string_view data);

// The merge fact of the task's newest ending. Error: "work: reading how %s
// ended: %w".
[[nodiscard]] Result<std::optional<mergeFact>> completedOnMerge(const Context& ctx, store::Db& q,
                                                               std::string_view task);

// "%s was completed by Kesh on the merge of %s (%s); nothing is owed on it."
Error mergedRefusal(std::string_view task, std::string_view url, std::string_view reason);

// Why the session does not hold the task, as a Refusal for it (or a store
// error). Error: "work: reading the question on %s: %w".
[[nodiscard]] Error notHoldingRefusal(const Core& core, const Context& ctx, store::Db& tx, std::string_view task,
                                      std::string_view session, bool found, const Attempt& live);

}  // namespace kesh::work
