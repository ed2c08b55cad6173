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
#include <vector>

#include "base/error.h"
#include "base/time.h"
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

struct UnreadCounts {
  std::map<std::string, int64_t> byAgent;  // agent id, else agent name
  // Waits for the party split of the agent pages; always empty here.
  std::map<std::string, std::map<std::string, int64_t>> byParty;
  std::map<std::string, int64_t> bySession;    // answering session -> unread answers
  std::map<std::string, std::string> speaker;  // answering session -> its party's agent
  friend bool operator==(const UnreadCounts&, const UnreadCounts&) = default;
};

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
