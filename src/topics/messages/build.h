#pragma once
// The messages topic from the thread files under the state folder: each
// agent's thread (and, read-only, the older per-mission threads) folded
// into its messages, the newest activity first, with the unread counts the
// engine keeps beside the topic.
//
// The cache of parsed files is the caller's; it is not locked here (the
// engine holds its main lock around every use).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "engine/unread_counts.h"
#include "messaging/threads.h"
#include "wire/topics_runs.h"

namespace kesh::topics::messages {

// At most this many messages of a thread are shown, the newest.
inline constexpr size_t kShownMessages = 200;

struct CachedThread {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::vector<messaging::Entry> entries;
  int64_t partial = 0;  // trailing bytes that were no complete line
  // The entries folded on first use, with the states they read at
  // stated_at: a build at another instant states again only when some
  // message would read differently, so an unchanged thread is not folded
  // again for every publication.
  std::optional<wire::MessageThread> folded;
  Time stated_at{};
};
using ThreadCache = std::map<std::string, CachedThread>;  // by file path

using UnreadCounts = engine::UnreadCounts;

// The agent id of the message's party that goes by name: the addressee,
// then the answer's author, the first with an agent id whose agent name (or,
// when that is empty, the name part of its id) equals name; else "".
std::string partyID(const wire::Message& m, std::string_view name);

// Adds the thread's unread answers (messages with an answer the owner has
// not read) to by_agent and by_party. agent_id may be empty.
void unreadByParty(std::map<std::string, int64_t>& by_agent,
                   std::map<std::string, std::map<std::string, int64_t>>& by_party,
                   const std::string& agent_id, const wire::MessageThread& thread);

struct MessagesBuilt {
  wire::Messages topic;
  UnreadCounts unread;
};

// The file's entries and partial count: from the cache while the file's size
// and modification time are those it was read at, else read and cached. A
// file that cannot be looked at is read without caching.
[[nodiscard]] Result<messaging::ThreadRead> ReadThreadCached(ThreadCache& cache,
                                                             const std::string& path);

// The topic at now; an empty state folder gives no threads.
MessagesBuilt MessagesLocked(ThreadCache& cache, const std::string& state_dir, Time now);

}  // namespace kesh::topics::messages
