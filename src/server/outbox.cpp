/*
 * Lines queued by other threads are checked, merged and bounded under mu_, and WriteLoop takes
 * them from the front and writes them with mu_ released. A topic line first passes an age check,
 * then is held while a snapshot request is pending, merged into a waiting update, or appended.
 * queued_ and snap_entry_ store iterators into queue_, so a removal has to clear them under the
 * same lock. Once closed_ or dead_ is set, new lines are ignored and the loop returns.
 */
#include "server/outbox.h"

#include <fmt/format.h>

#include "base/log.h"
#include "server/conn.h"

namespace kesh::server {

Outbox::Outbox(Conn& conn, const std::atomic<int>& proto, OutboxLimits limits)
    : conn_(conn), proto_(proto), limits_(limits) {}

// The comparison is strict, so a line as old as the snapshot or the topic's newest line still
// passes: after a snapshot at 10, a line at 9 is older and one at 10 is not. A line without a time
// is never older.
bool Outbox::OlderLocked(const Outbound& e) const {
  if (IsZero(e.at)) return false;
  if (e.at < last_snap_at_) return true;
  auto it = last_topic_at_.find(e.topic);
  return it != last_topic_at_.end() && e.at < it->second;
}

void Outbox::MarkTopicAtLocked(const std::string& topic, Time at) {
  if (IsZero(at)) return;
  Time& t = last_topic_at_[topic];
  if (at > t) t = at;
}

void Outbox::Enqueue(Outbound e) {
  MutexLock lock(mu_);
  if (closed_ || dead_) return;
  if (!e.topic.empty()) {
    if (OlderLocked(e)) return;
    // Marked before holding, so a held line also turns away later arrivals with an earlier time.
    MarkTopicAtLocked(e.topic, e.at);
    if (snap_pending_ > 0) {
      HoldLocked(std::move(e));
      return;
    }
    auto q = queued_.find(e.topic);
    if (e.caused) {
      if (q != queued_.end()) q->second->passed = true;
    } else if (q != queued_.end()) {
      // With u1 waiting and c1 queued after it, u2 must not take u1's place ahead of c1: u1 is
      // removed and u2 appended, giving c1, u2.
      if (q->second->passed) {
        RemoveLocked(q->second);
      } else {
        // The waiting update takes the newer one's bytes in place.
        Outbound& w = *q->second;
        w.at = e.at;
        w.line = std::move(e.line);
        w.tail = std::move(e.tail);
        w.close_tail = e.close_tail;
        w.rev = e.rev;
        w.base = e.base;
        w.patch = std::move(e.patch);
        w.patch_tail = std::move(e.patch_tail);
        return;
      }
    }
  }
  AppendLocked(std::move(e));
}

void Outbox::EnqueueAndHangUp(Outbound e) {
  MutexLock lock(mu_);
  if (closed_ || dead_) return;
  hang_up_ = true;
  AppendLocked(std::move(e));
}

void Outbox::HoldLocked(Outbound e) {
  if (e.caused) {
    for (Outbound& h : held_) {
      if (!h.caused && h.topic == e.topic) h.passed = true;
    }
    held_.push_back(std::move(e));
    return;
  }
  // Searched from the back for the topic's plain line; held_ keeps one at most, since a passed one
  // is erased before its successor is added.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (it->caused || it->topic != e.topic) continue;
    if (it->passed) {
      // A reverse iterator's base() points one element further on, so next(it).base() is the
      // element itself. The erase invalidates it, hence the break.
      held_.erase(std::next(it).base());
      break;
    }
    it->at = e.at;
    it->line = std::move(e.line);
    it->tail = std::move(e.tail);
    it->close_tail = e.close_tail;
    it->rev = e.rev;
    it->base = e.base;
    it->patch = std::move(e.patch);
    it->patch_tail = std::move(e.patch_tail);
    return;
  }
  held_.push_back(std::move(e));
}

void Outbox::AppendLocked(Outbound e) {
  queue_.push_back(std::move(e));
  AccountLocked(std::prev(queue_.end()));
}

// Runs after the entry is in queue_, as size() has to count it. On overflow the queue is cleared,
// so the caller's iterator must not be used after this returns.
void Outbox::AccountLocked(Queue::iterator it) {
  if (it->caused) {
    ++caused_queued_;
  } else if (!it->topic.empty()) {
    queued_[it->topic] = it;
  }
  if (queue_.size() - caused_queued_ > limits_.max_queued ||
      caused_queued_ > limits_.max_caused_queued) {
    DropLocked(kErrQueueOverflowText);
    return;
  }
  wake_.NotifyAll();
}

void Outbox::RemoveLocked(Queue::iterator it) {
  if (it->caused) {
    --caused_queued_;
  } else if (!it->topic.empty()) {
    auto q = queued_.find(it->topic);
    if (q != queued_.end() && q->second == it) queued_.erase(q);
  }
  if (snap_entry_ && *snap_entry_ == it) snap_entry_.reset();
  queue_.erase(it);
  room_.NotifyAll();
}

void Outbox::ClearLocked() {
  queue_.clear();
  queued_.clear();
  held_.clear();
  caused_queued_ = 0;
  snap_entry_.reset();
  room_.NotifyAll();
}

void Outbox::DropLocked(std::string_view why) {
  dead_ = true;
  ClearLocked();
  Log(fmt::format("kesh: dropping client: {}", why));
  conn_.Shutdown();
  wake_.NotifyAll();
}

void Outbox::SnapshotAsked() {
  MutexLock lock(mu_);
  ++snap_pending_;
}

void Outbox::SnapshotSettled() {
  MutexLock lock(mu_);
  if (snap_pending_ > 0) --snap_pending_;
  if (snap_pending_ > 0 || held_.empty()) return;
  std::list<Outbound> held;
  // Swapped out first because AccountLocked can drop the connection and clear held_ in the middle
  // of the loop.
  held.swap(held_);
  if (closed_ || dead_) return;
  for (Outbound& h : held) {
    if (dead_) return;
    if (OlderLocked(h)) {
      // A click is still answered, ahead of the snapshot that shows a newer
      // state; an older plain update is simply superseded.
      if (!h.caused) continue;
      auto at = snap_entry_ ? *snap_entry_ : queue_.end();
      AccountLocked(queue_.insert(at, std::move(h)));
      continue;
    }
    // The flag described the order within held_; it is set anew below when a held caused line
    // follows this one into the queue.
    h.passed = false;
    // A plain update queued before the request can still wait here if no snapshot was queued to
    // replace it.
    auto q = queued_.find(h.topic);
    if (q != queued_.end()) {
      if (h.caused) {
        q->second->passed = true;
      } else {
        RemoveLocked(q->second);
      }
    }
    AppendLocked(std::move(h));
  }
}

void Outbox::QueueSnapshot(Time oldest, const std::map<std::string, Time>& topic_at, Bytes line,
                           wire::Revs revs, std::vector<Bytes> more) {
  MutexLock lock(mu_);
  if (closed_ || dead_) return;
  if (snap_entry_ && oldest < last_snap_at_) {
    Log("kesh: a snapshot older than the one already queued was not sent");
    return;
  }
  if (!queued_.empty()) {
    // Cleared together with the entries its iterators point at. snap_entry_ stays valid, as
    // snapshots have no topic and are not erased here.
    queued_.clear();
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!it->caused && !it->topic.empty()) {
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (oldest > last_snap_at_) last_snap_at_ = oldest;
  for (const auto& [topic, at] : topic_at) MarkTopicAtLocked(topic, at);
  Outbound e;
  e.line = std::move(line);
  e.more = std::move(more);
  e.snap = true;
  e.revs = std::move(revs);
  queue_.push_back(std::move(e));
  auto it = std::prev(queue_.end());
  // Set before AccountLocked: that call may clear the queue, and an iterator stored afterwards
  // would dangle.
  snap_entry_ = it;
  AccountLocked(it);
}

void Outbox::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  ClearLocked();
  wake_.NotifyAll();
}

void Outbox::WaitRoom(size_t n, const Signal& stop) {
  // Registered before the lock is taken: the function takes it.
  Signal::Subscription sub = stop.OnClose([this] {
    // Taking mu_ keeps the notification from falling between the waiter's check of stop and its
    // wait.
    MutexLock lock(mu_);
    room_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!closed_ && !dead_ && !stop.IsClosed() && queue_.size() - caused_queued_ >= n) room_.Wait(mu_);
}

void Outbox::ForgetHeld(const std::vector<std::string>& topics) {
  MutexLock lock(mu_);
  for (const std::string& t : topics) held_rev_.erase(t);
}

// Chosen at writing time, since merging can skip a revision: a patch goes out only when the
// connection holds its base. Holding 1, rev 2 with base 1 is sent as a patch, but rev 3 with base
// 2 as the full line. held_rev_ is raised either way, on the assumption that the chosen bytes get
// written.
Outbox::Chosen Outbox::ChooseLocked(const Outbound& e) {
  Chosen out{e.line, e.tail, e.close_tail};
  int proto = proto_.load(std::memory_order_relaxed);
  if (proto <= 1 || patch_level_ == nullptr) return out;
  auto takes = [&](std::string_view topic) {
    int level = patch_level_(topic);
    return level > 0 && level <= proto;
  };
  if (e.snap) {
    // A snapshot resets the known revisions, so a topic it does not list gets a full line next.
    held_rev_.clear();
    for (const auto& [topic, rev] : e.revs) {
      if (takes(topic)) held_rev_[topic] = rev;
    }
    return out;
  }
  if (e.rev > 0 && takes(e.topic)) {
    auto h = held_rev_.find(e.topic);
    bool patch = h != held_rev_.end() && e.patch && h->second == e.base;
    held_rev_[e.topic] = e.rev;
    if (patch) return {e.patch, e.patch_tail, false};
  }
  return out;
}

void Outbox::WriteLoop() {
  for (;;) {
    Outbound e;
    Chosen chosen;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !closed_ && !dead_ && !hang_up_) wake_.Wait(mu_);
      if (closed_ || dead_) return;
      // An empty queue gets this far only after EnqueueAndHangUp: the lines are out, so the
      // connection closes.
      if (queue_.empty()) {
        closed_ = true;
        room_.NotifyAll();
        lock.Unlock();
        conn_.Shutdown();
        return;
      }
      // The move takes the node's contents, so the bookkeeping of RemoveLocked is done here from e
      // instead of calling it on the emptied entry.
      e = std::move(queue_.front());
      auto first = queue_.begin();
      if (e.caused) {
        --caused_queued_;
      } else if (!e.topic.empty()) {
        auto q = queued_.find(e.topic);
        if (q != queued_.end() && q->second == first) queued_.erase(q);
      }
      if (snap_entry_ && *snap_entry_ == first) snap_entry_.reset();
      queue_.pop_front();
      room_.NotifyAll();
      // Chosen under the same lock as the removal, so held_rev_ advances in writing order.
      // writing_ is set before the lock is released so that Unwritten() sees no gap.
      chosen = ChooseLocked(e);
      writing_ = true;
    }
    const auto& [line, tail, close_tail] = chosen;

    // The pieces go out in one gathered write each time the socket has room:
    // a snapshot's kept topics are sent where they lie, not from a copy.
    std::vector<std::string_view> pieces;
    pieces.reserve(3 + e.more.size());
    if (line) pieces.push_back(*line);
    if (tail) pieces.push_back(*tail);
    if (tail && close_tail) pieces.push_back("}\n");
    if (e.snap) {
      for (const Bytes& b : e.more) pieces.push_back(*b);
    }
    size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    if (size > limits_.warn_line_bytes) {
      std::string_view kind = e.snap ? "snapshot" : !e.topic.empty() ? std::string_view(e.topic)
                                                                       : "reply";
      Log(fmt::format("kesh: a {}-byte {} line went to a client; the app refuses lines over 8 MB",
                      size, kind));
    }
    Status st = conn_.WriteAll(pieces, limits_.write_slice, limits_.dead_reader_window);

    bool was_closed;
    {
      MutexLock lock(mu_);
      writing_ = false;
      if (st) continue;
      // After Close() a failed write is expected and not logged.
      was_closed = closed_;
      dead_ = true;
      ClearLocked();
    }
    if (!was_closed) Log(fmt::format("kesh: dropping client: {}", st.error().text()));
    conn_.Shutdown();
    return;
  }
}

bool Outbox::Unwritten() const {
  MutexLock lock(mu_);
  return !closed_ && !dead_ && (!queue_.empty() || writing_);
}

bool Outbox::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool Outbox::dead() const {
  MutexLock lock(mu_);
  return dead_;
}

std::vector<Outbound> Outbox::Pending() const {
  MutexLock lock(mu_);
  return {queue_.begin(), queue_.end()};
}

std::vector<Outbound> Outbox::Held() const {
  MutexLock lock(mu_);
  return {held_.begin(), held_.end()};
}

}  // namespace kesh::server
