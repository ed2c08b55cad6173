#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "server/client.h"
#include "server/publish.h"
#include "server/subscribe.h"
#include "server/server.h"
#include "wire/envelope.h"

namespace kesh::server {

void Server::SetProtocol(Client& c, int level) {
  int old = c.proto.exchange(level);
  std::atomic<int64_t>* counts[] = {&p2_clients_, &p3_clients_, &p4_clients_};
  for (int l = 2; l <= 4; ++l) {
    if (level >= l && old < l) counts[l - 2]->fetch_add(1);
    if (old >= l && level < l) counts[l - 2]->fetch_sub(1);
  }
}

void Server::AskSnapshot(Client& c, const std::vector<std::string>& topics) {
  {
    kesh::MutexLock lock(c.mu);
    if (c.gone) return;
    c.wanted.insert(topics.begin(), topics.end());
  }
  std::string refused;
  {
    MutexLock lock(c.snap_mu);
    if (c.snap_closed) return;
    if (!c.snap_thread.joinable()) {
      if (subscribers_.fetch_add(1) >= settings_.MaxSubscriptions()) {
        subscribers_.fetch_sub(1);
        refused = fmt::format(
            "The daemon holds {} subscriptions, its most at once; try again in a moment.",
            settings_.MaxSubscriptions());
        if (refused_conns_.fetch_add(1) % 100 == 0) {
          Log(fmt::format("kesh: refused a subscription: {} held, the most at once",
                          settings_.MaxSubscriptions()));
        }
      } else if (Result<std::thread> t = StartThread([this, &c] { SnapshotLoop(c); });
                 !t) {
        subscribers_.fetch_sub(1);
        refused = "The daemon could not start this subscription; try again in a moment.";
        Log(fmt::format("kesh: closed a subscription: {}; still serving", t.error().text()));
      } else {
        c.snap_thread = std::move(*t);
        c.subscribed = true;
      }
    }
    // One request waits at most: it will serve every topic wanted by then.
    if (refused.empty() && !c.snap_signal) {
      c.snap_signal = true;
      c.out.SnapshotAsked();
      c.snap_cv.NotifyOne();
    }
  }
  if (!refused.empty()) AnswerAndHangUp(c, verbs::LineError("", refused));
}

void Server::SnapshotLoop(Client& c) {
  for (;;) {
    {
      MutexLock lock(c.snap_mu);
      while (!c.snap_signal && !c.snap_closed) c.snap_cv.Wait(c.snap_mu);
      if (!c.snap_signal) return;
      c.snap_signal = false;
    }
    bool gone;
    {
      kesh::MutexLock lock(c.mu);
      gone = c.gone;
    }
    if (gone) {
      c.out.SnapshotSettled();
      continue;
    }
    try {
      BuildSnapshot(c);
    } catch (const std::exception& e) {
      Log(fmt::format("kesh: snapshot not sent: {}", e.what()));
      c.out.SnapshotSettled();
    }
  }
}

void Server::BuildSnapshot(Client& c) {
  bool wanted;
  {
    kesh::MutexLock lock(c.mu);
    wanted = !c.wanted.empty();
  }
  if (wanted) AnswerSubscribe(c);
  c.out.SnapshotSettled();
}

void Server::AnswerSubscribe(Client& c) {
  bool current;
  {
    kesh::MutexLock lock(c.mu);
    current = std::exchange(c.current, false);
  }
  // Past the bound the last publication is served, marked as behind: late
  // is better than none, and the reader can say it may trail its writes.
  const bool behind = current && CatchUp && !CatchUp(settings_.CatchUpWait());
  Served first = ServeLast(c, behind);
  if (first.served) {
    if (OnSnapshotServed && !first.failed) OnSnapshotServed(false);
    return;
  }
  if (OnSnapshotServed || !build_) {
    if (OnSnapshotServed) OnSnapshotServed(true);
    // Wait for the first full publication or the connection's end.
    Signal wake;
    Signal::Subscription on_full = first.wait->OnClose([&wake] { wake.Close(); });
    Signal::Subscription on_end = c.detail_ctx.Done().OnClose([&wake] { wake.Close(); });
    wake.Wait();
    if (c.detail_ctx.IsDone()) return;
  } else {
    PublishFull(build_());
  }
  // A full publication made after the request: current.
  ServeLast(c);
}

Server::Served Server::ServeLast(Client& c, bool behind) {
  struct Taken {
    std::string topic;
    Bytes raw;
    Time at;
  };
  std::vector<Taken> taken;
  wire::Revs revs;
  std::map<std::string, Time> topic_at;
  std::optional<Error> failed;
  Time oldest{};
  Time snap_at{};
  {
    kesh::MutexLock lock(mu_);
    if (IsZero(last_full_at_)) return Served{false, false, full_ch_};
    kesh::MutexLock client_lock(c.mu);
    c.topics.insert(c.wanted.begin(), c.wanted.end());
    c.wanted.clear();
    for (const std::string& topic : c.topics) {
      auto it = held_.find(topic);
      if (it == held_.end()) continue;
      TopicState& st = *it->second;
      if (st.err) {
        failed = *st.err;
        continue;
      }
      if (!st.raw) continue;
      taken.push_back(Taken{topic, st.raw, st.raw_at});
      revs[topic] = st.raw_rev;
      topic_at[topic] = st.raw_at;
      if (IsZero(oldest) || st.raw_at < oldest) oldest = st.raw_at;
      if (st.steady) st.owed.insert(&c);
    }
    snap_at = IsZero(oldest) ? last_full_at_ : oldest;
  }

  std::vector<wire::TopicBytes> bytes;
  bytes.reserve(taken.size());
  for (const Taken& t : taken) bytes.push_back(wire::TopicBytes{t.topic, *t.raw});
  int proto = c.proto.load();
  // The line is queued as its glue and the kept topics' own bytes, shared:
  // a big topic (a 2,000-task board is half a MiB) is neither copied nor
  // faulted into a fresh buffer on the way to the first byte.
  wire::SnapshotPieces pieces = wire::SnapshotLinePieces(snap_at, revs, bytes, proto >= 2 ? proto : 0, behind);
  Bytes line = MakeBytes(std::move(pieces.glue[0]));
  std::vector<Bytes> more;
  more.reserve(2 * pieces.order.size());
  for (size_t i = 0; i < pieces.order.size(); ++i) {
    more.push_back(taken[pieces.order[i]].raw);
    more.push_back(MakeBytes(std::move(pieces.glue[i + 1])));
  }
  // One topic that failed to render must not take the others down: the good
  // ones go out, then the error line names the failure, and the connection
  // stays (a later publication retries the failed topic).
  c.out.QueueSnapshot(oldest, topic_at, std::move(line), std::move(revs), std::move(more));
  if (failed) {
    Log(fmt::format("kesh: snapshot not sent: {}", failed->text()));
    Answer(c, "subscribe", "",
           Fail(verbs::LineError("subscribe", "the snapshot could not be built: " + failed->text())));
    return Served{true, true, nullptr};
  }
  return Served{true, false, nullptr};
}

}  // namespace kesh::server
