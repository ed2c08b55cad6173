#pragma once
// A connection's output queue and its writer. Every line the server writes
// to a connection is queued here and written by the connection's writer
// thread, so a publication only appends and never waits on a socket.
//
// What the queue keeps: at most one plain (uncaused) update per topic waits
// at a time, a newer one taking the older one's place; a caused line (one
// that answers a click) is never merged away, and an uncaused entry it
// overtook is marked `passed` so the next update of that topic goes after the
// caused line instead of jumping back before it; while a snapshot request is
// pending, topic lines are held and sorted in when it settles, so nothing
// older than a queued snapshot goes out after it. A queue holding more than
// max_queued uncaused or max_caused_queued caused entries drops the
// connection. The writer gives up on a reader that accepts no byte for the
// dead-reader window.
//
// Thread safety: every member is safe for concurrent use; all state is
// guarded by mu_ (the connection's queue lock, innermost in the server's
// lock order). The socket is written without the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "wire/scalars.h"

namespace kesh::server {

class Conn;

// Shared, immutable bytes: a topic rendered once is queued for every
// subscriber without a copy.
using Bytes = std::shared_ptr<const std::string>;
inline Bytes MakeBytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// One queued line.
struct Outbound {
  std::string topic;  // update, patch or cause line; empty for replies and snapshots
  Time at{};          // the reading time the line shows; zero when none
  Bytes line;         // the whole line, or its head when tail is set
  Bytes tail;         // the rest of the line (cause lines share one)
  // The tail is a topic's data as kept, without the line's closing "}\n",
  // which the writer adds: a topic of half a megabyte goes out where it lies
  // instead of being copied into a line of its own.
  bool close_tail = false;
  std::vector<Bytes> more;  // a snapshot's bytes after line: kept topics and the glue between
  bool caused = false;
  bool passed = false;  // a caused line of the same topic was queued after it
  int64_t rev = 0;
  int64_t base = 0;  // the base revision of its patch
  Bytes patch;       // the patch head, when a patch exists
  Bytes patch_tail;
  bool snap = false;
  wire::Revs revs;  // a snapshot's revisions
};

struct OutboxLimits {
  size_t max_queued = 512;
  size_t max_caused_queued = 4096;
  Duration write_slice = 2 * kSecond;
  Duration dead_reader_window = 30 * kSecond;
  size_t warn_line_bytes = 4 << 20;
};

inline constexpr std::string_view kErrQueueOverflowText =
    "outbound queue overflowed: the client is not reading";

class Outbox {
 public:
  // conn is borrowed and must outlive the outbox's writer. proto is the
  // connection's protocol level (read by the writer's choice of patch or
  // full line); borrowed likewise.
  Outbox(Conn& conn, const std::atomic<int>& proto, OutboxLimits limits);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues an entry (publisher, resync, replies): may hold, merge or drop it.
  void Enqueue(Outbound e);
  // Appends an error line without the checks of Enqueue and marks the
  // connection to close once the queue is written. Nothing on a closed or
  // dead connection.
  void EnqueueAndHangUp(Outbound e);
  // Queues a snapshot served from kept bytes: drops every waiting uncaused
  // topic entry it supersedes and raises the topics' times. The line is
  // `line` followed by the pieces of `more`, written where they lie.
  void QueueSnapshot(Time oldest, const std::map<std::string, Time>& topic_at, Bytes line,
                     wire::Revs revs, std::vector<Bytes> more = {});
  // A snapshot request has been asked for / answered or failed.
  void SnapshotAsked();
  void SnapshotSettled();
  // The connection's reader has ended: drops everything and wakes the writer.
  void Close();
  // The connection's patch topics whose next entries must go out as full
  // lines.
  void ForgetHeld(const std::vector<std::string>& topics);

  // Waits until fewer than n uncaused lines wait, the connection is closed
  // or dead, or stop closes. A producer of many lines (a follow's tail)
  // waits here so that it never fills the queue past its bound.
  void WaitRoom(size_t n, const Signal& stop);

  // The writer thread's body: writes entries until the connection is
  // closed, dead or hung up.
  void WriteLoop();

  // Whether a line waits or is being written on an open connection.
  bool Unwritten() const;
  bool closed() const;
  bool dead() const;
  // Test view: the entries waiting now, in writing order.
  std::vector<Outbound> Pending() const;
  std::vector<Outbound> Held() const;

  // How a topic's patch level decides whether the connection takes its
  // patches; null: no topic has one.
  using PatchLevelFn = int (*)(std::string_view topic);
  void set_patch_level(PatchLevelFn fn) { patch_level_ = fn; }

 private:
  using Queue = std::list<Outbound>;

  bool OlderLocked(const Outbound& e) const KESH_REQUIRES(mu_);
  void MarkTopicAtLocked(const std::string& topic, Time at) KESH_REQUIRES(mu_);
  void HoldLocked(Outbound e) KESH_REQUIRES(mu_);
  void AppendLocked(Outbound e) KESH_REQUIRES(mu_);
  void AccountLocked(Queue::iterator it) KESH_REQUIRES(mu_);
  void RemoveLocked(Queue::iterator it) KESH_REQUIRES(mu_);
  void DropLocked(std::string_view why) KESH_REQUIRES(mu_);
  void ClearLocked() KESH_REQUIRES(mu_);
  // The bytes to write for e: its line and tail (closed after when the
  // entry says so), or its patch.
  struct Chosen {
    Bytes line, tail;
    bool close_tail = false;
  };
  Chosen ChooseLocked(const Outbound& e) KESH_REQUIRES(mu_);

  Conn& conn_;
  const std::atomic<int>& proto_;
  const OutboxLimits limits_;
  PatchLevelFn patch_level_ = nullptr;

  mutable Mutex mu_;
  CondVar wake_;
  CondVar room_;  // a waiting line left, or the connection ended
  Queue queue_ KESH_GUARDED_BY(mu_);
  std::unordered_map<std::string, Queue::iterator> queued_ KESH_GUARDED_BY(mu_);
  size_t caused_queued_ KESH_GUARDED_BY(mu_) = 0;
  std::optional<Queue::iterator> snap_entry_ KESH_GUARDED_BY(mu_);
  bool closed_ KESH_GUARDED_BY(mu_) = false;
  bool dead_ KESH_GUARDED_BY(mu_) = false;
  bool hang_up_ KESH_GUARDED_BY(mu_) = false;
  bool writing_ KESH_GUARDED_BY(mu_) = false;
  int snap_pending_ KESH_GUARDED_BY(mu_) = 0;
  std::list<Outbound> held_ KESH_GUARDED_BY(mu_);
  Time last_snap_at_ KESH_GUARDED_BY(mu_) = {};
  std::unordered_map<std::string, Time> last_topic_at_ KESH_GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> held_rev_ KESH_GUARDED_BY(mu_);
};

}  // namespace kesh::server
