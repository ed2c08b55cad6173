#pragma once
// The owner's "mark_read": a read entry appended to each thread of the named
// conversation, so its answers up to the read instant stop counting as
// unread. The topic is built before and after over the caller's cache, which
// the caller guards (the engine holds its main lock around the whole call).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "topics/messages/build.h"
#include "wire/commands/agents.h"
#include "wire/topics_runs.h"

namespace kesh::topics::messages {

// The positions in threads of the conversation a request names: an agent
// id's exact threads in order, then the same agent's earlier unscoped ones;
// else every thread of the name ignoring case; else the first thread of the
// mission ignoring case; else none. agent_id is already an id (IDOf).
std::vector<size_t> MarkReadThreads(const std::vector<wire::MessageThread>& threads,
                                    std::string_view agent_id, std::string_view agent,
                                    std::string_view mission);

// Marks the named conversation read through req.through (now when absent,
// zero or later than now). unread is replaced by each topic build's counts.
// Every failure is an ok-false result with its sentence.
wire::MarkReadResult MarkReadLocked(ThreadCache& cache, UnreadCounts& unread,
                                    const std::string& state_dir, const wire::MarkRead& req,
                                    Time now);

}  // namespace kesh::topics::messages
