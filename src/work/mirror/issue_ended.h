#pragma once
// Ending a task for a cause outside its holder: a close, deletion or move of
// its GitHub issue, a merge, a plan's stop; and reading such an ending back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/issue_mirror.h"
#include "work/records.h"
#include "work/rows.h"
#include "work/verbs.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class SQLite;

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
[[nodiscard]] Status endFromOutside(SQLite& s, const Context& ctx, store::Db& tx, const Task& t,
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

}  // namespace kesh::work
