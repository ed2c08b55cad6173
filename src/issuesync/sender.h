#pragma once
// The outbox sender, the issue pass's step that carries each sendable
// repository's due queued writes to GitHub one at a time within what is left
// of the pass's budget of calls, and tells the store how each ended: done, a
// try counted, parked, or left as it was. A public repository's pending
// writes are parked unsent.
//
// Runs on the pass's thread inside the pass's lock; sends one row at a time.
// The outcome's store writes outlive the pass's deadline.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "issuesync/send_context.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class Host;

// rows: every switch the store knows. (whether some row ended done, the
// budget left). A switch read failure sends nothing and keeps the budget.
std::pair<bool, int64_t> sendOutbox(Host& e, const Context& ctx, work::IssueMirror& st,
                                    const std::vector<work::MirrorRepo>& rows, int64_t budget, Time now);

// One row's outcome and the error that goes with it.
struct sendAnswer {
  sendResult result = sendDone;
  Status status;
};
// Decodes the row's payload, runs its handler and classifies the failure:
// final anywhere in the chain parks, a call that never ran is not started,
// one that reached GitHub failed, anything else is unsent.
sendAnswer send(outboxSend& s, const Context& ctx, const work::OutboxRow& row);

// Logs that the task has a parked send and marks the work topic.
void outboxParked(Host& e, const std::string& task);
// Parks every pending write of a repository whose mirror is refused because
// it is public, in one store call.
void parkRefused(Host& e, const Context& ctx, work::IssueMirror& st, const work::MirrorRepo& r, Time now);

}  // namespace kesh::issuesync
