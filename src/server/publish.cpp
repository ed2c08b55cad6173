/*
 * Turns snapshots of topic values into lines on the clients' queues. Each value passes through
 * four steps: Decide compares it with the topic's held state under mu_ and advances that state,
 * Render makes the bytes with no lock held, KeepLocked stores them and settles which causes they
 * answer, and Send queues them under send_mu_. Since other publications can run between the steps,
 * each send carries its reading time and the topic's epoch, by which KeepLocked tells whether it
 * is still the newest. Causes that no line can answer end up in CausesLost.
 */
#include "server/publish.h"

#include <fmt/format.h>

#include "base/text/fmtv.h"
#include "base/log.h"
#include "server/client.h"
#include "server/server.h"
#include "wire/envelope.h"

namespace kesh::server {

namespace {


// A zero or negative setting means 30 seconds.
Duration HeartbeatOf(const Settings& s) {
  return s.heartbeat > Duration::zero() ? s.heartbeat : 30 * kSecond;
}

// The one signal that stands for "a full publication happened" once one has.
std::shared_ptr<const Signal> ClosedSignal() {
  static const std::shared_ptr<Signal> closed = [] {
    auto s = std::make_shared<Signal>();
    s->Close();
    return s;
  }();
  return closed;
}

}  // namespace

int64_t Server::PatchersAt(int level) const {
  switch (level) {
    case 2: return p2_clients_.load();
    case 3: return p3_clients_.load();
    case 4: return p4_clients_.load();
    default: return 0;
  }
}

// Both the time and the signal are read under mu_, where a full publication also swaps them, so a
// caller gets either the closed signal or the one that the next full publication will close.
std::shared_ptr<const Signal> Server::FullPublished() const {
  kesh::MutexLock lock(mu_);
  if (!IsZero(last_full_at_)) return ClosedSignal();
  return full_ch_;
}

Bytes Server::KeptOf(std::string_view topic) const {
  kesh::MutexLock lock(mu_);
  auto it = held_.find(topic);
  return it == held_.end() ? Bytes() : it->second->raw;
}

void Server::Broadcast(const wire::Snapshot& snap) { Publish(false, snap); }
void Server::PublishFull(const wire::Snapshot& snap) { Publish(true, snap); }

void Server::Publish(bool full, const wire::Snapshot& snap) {
  Time now = IsZero(snap.read_at) ? Now() : snap.read_at;
  std::vector<std::string> lost;
  const wire::TopicValue* carrier = CausesTopic.empty() ? nullptr : snap.Topic(CausesTopic);
  // Causes travel with one topic only; if the snapshot has no value for it, nothing can answer
  // them.
  if (!snap.causes.empty() && !(carrier && *carrier)) lost = snap.causes;

  std::vector<TopicSend> sends;
  auto decide = [&](std::string_view key, const wire::TopicValue& v) {
    std::vector<std::string> causes;
    if (!CausesTopic.empty() && key == CausesTopic) causes = snap.causes;
    Result<std::optional<TopicSend>> d = Decide(key, v, now, causes);
    if (!d) {
      lost.insert(lost.end(), causes.begin(), causes.end());
      return;
    }
    if (!*d) return;
    if (!Render(**d)) {
      lost.insert(lost.end(), causes.begin(), causes.end());
      return;
    }
    sends.push_back(std::move(**d));
  };
  for (const wire::TopicField& f : wire::TopicTable()) {
    const wire::TopicValue& v = snap.*f.member;
    if (!v) continue;
    if (auto g = Generations.find(f.key); g != Generations.end() && g->second) {
      // A generation of 0 means none is known, and the value then takes the ordinary path below.
      if (uint64_t gen = g->second(v); gen > 0) {
        BroadcastGeneration(f.key, v, gen, now);
        continue;
      }
    }
    decide(f.key, v);
  }
  for (const auto& [key, v] : snap.extra) decide(key, v);

  std::vector<std::string> waited;
  std::shared_ptr<Signal> fired;
  {
    kesh::MutexLock lock(mu_);
    for (TopicSend& s : sends) {
      KeepLocked(s);
      lost.insert(lost.end(), s.lost.begin(), s.lost.end());
    }
    if (full) {
      for (auto& [name, st] : held_) {
        const wire::TopicValue* v = snap.Topic(name);
        // A full snapshot clears the topics it lacks, except those with a reading newer than
        // itself.
        if ((v && *v) || st->at > now) continue;
        waited.insert(waited.end(), st->pending.begin(), st->pending.end());
        // The revision survives the reset so that numbers are not reused for other content, and
        // the higher epoch marks sends decided before it as outdated. The state is overwritten in
        // place because such sends still point to it.
        int64_t rev = st->rev;
        int64_t epoch = st->epoch + 1;
        *st = TopicState{};
        st->rev = rev;
        st->epoch = epoch;
      }
      if (now > last_full_at_) last_full_at_ = now;
      fired = std::move(full_ch_);
      full_ch_ = std::make_shared<Signal>();
    }
    // The send lock is taken before the table is let go, so the sends of two
    // publications reach the queues in the order in which they were kept.
    kesh::MutexLock send_lock(send_mu_);
    lock.Unlock();
    for (const TopicSend& s : sends) Send(s);
  }
  // Waiters are woken and causes handed back only after both locks are released.
  if (fired) fired->Close();
  // A full publication does not ask for another full build for its own causes, which could repeat
  // without end. Causes that had waited for another reading may still ask for one.
  CausesLost(lost, !full);
  CausesLost(waited, true);
}

void Server::BroadcastGeneration(std::string_view topic, const wire::TopicValue& value, uint64_t gen,
                                 Time now) {
  // Held through the whole broadcast, so generations go out in rising order: once 6 is recorded, a
  // late 5 is dropped. It is taken before mu_ and send_mu_.
  MutexLock send(gen_send_);
  auto [sent, _] = sent_gens_.try_emplace(std::string(topic), 0);
  if (gen <= sent->second) return;
  sent->second = gen;
  BroadcastEntry(topic, value, now);
}

void Server::BroadcastEntry(std::string_view topic, const wire::TopicValue& value, Time now) {
  Result<std::optional<TopicSend>> d = Decide(topic, value, now, {});
  if (!d || !*d || !Render(**d)) return;
  TopicSend& s = **d;
  {
    kesh::MutexLock lock(mu_);
    KeepLocked(s);
    kesh::MutexLock send_lock(send_mu_);
    lock.Unlock();
    Send(s);
  }
  CausesLost(s.lost, true);
}

// Gives an error when the key cannot be made, nullopt when there is nothing to send, and otherwise
// a send that still has to be rendered. The topic's state is advanced here already, so a
// concurrent publication compares itself with this reading.
Result<std::optional<TopicSend>> Server::Decide(std::string_view topic,
                                                const wire::TopicValue& value, Time now,
                                                std::vector<std::string> causes) {
  // A steady value's key text is asked for only to read its records for a
  // patch: the value keeps its digest, not the text (megabytes at
  // thousands of sessions). A plain value's key is its JSON, kept anyway.
  Result<Sha256Digest> digest = value.ChangeKeyDigest();
  if (!digest) {
    RenderFailed(topic, now, digest.error());
    return Fail(std::move(digest).error());
  }
  Bytes key;
  auto key_text = [&]() -> Status {
    if (key) return Ok();
    Result<Bytes> k = value.SharedChangeKey();
    if (!k) {
      RenderFailed(topic, now, k.error());
      return Fail(std::move(k).error());
    }
    key = std::move(*k);
    return Ok();
  };
  // A plain value needs its key in any case, since Render sends that text as the data.
  if (!value.Steady()) KESH_TRY(key_text());

  int level = PatchLevel(topic);
  bool patching = level > 0 && PatchersAt(level) > 0;
  std::shared_ptr<const RecordSet> recs;
  bool took = false;
  if (patching) {
    // An early look that only saves splitting an unchanged list. The lock is let go while the
    // records are read, and the state is checked again under the second lock; if it moved in
    // between, no plan is made and the full line goes out.
    bool same = false;
    {
      kesh::MutexLock lock(mu_);
      auto it = held_.find(topic);
      same = it != held_.end() && it->second->key == *digest;
    }
    if (!same) {
      KESH_TRY(key_text());
      Result<RecordSet> r = RecordsOf(topic, *key);
      if (r) {
        recs = std::make_shared<const RecordSet>(std::move(*r));
        took = true;
      } else if (!Is(r.error(), kErrNoList)) {
        Log(fmt::format("kesh: {}: no patch for this reading: {}", topic, r.error().text()));
      }
    }
  }

  kesh::MutexLock lock(mu_);
  auto [it, created] = held_.try_emplace(std::string(topic));
  if (created) it->second = std::make_unique<TopicState>();
  TopicState& st = *it->second;

  TopicSend s;
  s.topic = std::string(topic);
  s.now = now;
  // The map owns the state through a unique_ptr, so this address stays good when the map grows.
  s.state = &st;
  s.epoch = st.epoch;
  // A newer reading was already handled, so this one is not sent. Its causes still need an answer,
  // which KeepLocked seeks in the newer bytes.
  if (now < st.at) {
    if (causes.empty()) return std::optional<TopicSend>();
    s.answered = true;
    s.causes = std::move(causes);
    return std::optional<TopicSend>(std::move(s));
  }

  st.steady = value.Steady() && !Generations.contains(topic);
  bool moved = IsZero(st.sent_at) || st.key != *digest;
  // After a failure the topic is sent again even if its key is the same, but without a new
  // revision.
  bool changed = moved || st.err.has_value();
  bool refresh = false;
  if (!changed && value.TakesHeartbeats() && now - st.sent_at >= HeartbeatOf(settings_)) {
    changed = true;
    refresh = true;
  }

  s.value = value;
  s.key = key;
  if (!causes.empty() || changed) {
    s.causes = std::move(causes);
    // A send with causes is not a refresh, because Send skips refreshes for patch clients and they
    // would miss the answer.
    s.refresh = refresh && s.causes.empty();
    // A steady topic's kept bytes are let go before its new reading is
    // rendered: they are stale from here (causes no longer take them), and
    // a large page would otherwise be held twice while the new one is made.
    // A snapshot served meanwhile leaves the topic out; the update follows.
    if (changed && st.steady && level == 0) st.raw.reset();
    if (patching) {
      bool held_recs = st.recs && st.recs_rev == st.rev;
      if (moved) {
        if (held_recs && took) {
          // Diff and base must come before the revision is raised and the records are replaced
          // below: with revision 7 held, the patch has base 7 and revision 8.
          s.plan = Diff(*st.recs, *recs);
          s.base = st.rev;
        }
      } else if (!s.causes.empty() && (held_recs || !PatchListRequired(topic))) {
        // Nothing moved but a cause waits: an empty plan gives a patch whose base equals its
        // revision and which carries no records.
        s.plan = PatchPlan{};
        s.base = st.rev;
      }
    }
    if (moved) ++st.rev;
    if (level > 0 && (moved || took)) {
      // When the key moved and no records were read, this stores null, so the next diff cannot
      // start from records of an older revision.
      st.recs = recs;
      st.recs_rev = st.rev;
    }
    s.rev = st.rev;
    st.key = *digest;
    st.sent_at = now;
    st.at = now;
    st.owed.clear();
    return std::optional<TopicSend>(std::move(s));
  }

  // Only a plain value allows this: its key is its JSON, so an equal key means equal bytes. A
  // steady value may render differently under the same key.
  if (!value.Steady() && st.raw_at == st.at && st.raw_at < now) {
    // Still the same bytes: they are current as of this reading.
    st.raw_at = now;
    st.at = now;
  }
  if (st.steady && !st.owed.empty()) {
    // Unchanged, but some clients are still owed the topic: it is rendered for them alone, under
    // the same revision.
    s.only = std::move(st.owed);
    st.owed.clear();
    s.rev = st.rev;
    s.refresh = true;
    st.at = now;
    return std::optional<TopicSend>(std::move(s));
  }
  return std::optional<TopicSend>();
}

Status Server::Render(TopicSend& s) {
  if (s.answered) return Ok();
  if (s.value.Steady()) {
    Result<Bytes> json = s.value.SharedJSON();
    if (!json) {
      RenderFailed(s.topic, s.now, json.error());
      return Fail(std::move(json).error());
    }
    s.raw = std::move(*json);
  } else {
    s.raw = s.key;  // the key of a plain value is its JSON
  }
  // The line's head alone: the data goes out from the kept bytes after it.
  s.line = MakeBytes(wire::UpdateHead(s.now, s.topic, s.rev, ""));
  RenderPatch(s);
  return Ok();
}

// Failure here is not an error for the caller: without a patch the full line still goes out. Head
// and tail are set together, so Send needs to test only one of them.
void Server::RenderPatch(TopicSend& s) {
  if (!s.plan) return;
  Result<std::optional<std::string>> tail = PatchTailOf(s.topic, *s.raw, *s.plan);
  if (!tail) {
    Log(fmt::format("kesh: {}: no patch for this reading: {}", s.topic, tail.error().text()));
    return;
  }
  if (!*tail) return;  // larger than half the full data
  s.patch_head = MakeBytes(PatchHead(s.now, s.topic, s.base, s.rev, ""));
  s.patch_tail = MakeBytes(std::move(**tail));
}

void Server::RenderFailed(std::string_view topic, Time now, const Error& err) {
  Log(fmt::format("kesh: {} not sent: {}", topic, err.text()));
  std::vector<std::string> lost;
  {
    kesh::MutexLock lock(mu_);
    auto [it, created] = held_.try_emplace(std::string(topic));
    if (created) it->second = std::make_unique<TopicState>();
    TopicState& st = *it->second;
    // A failed reading older than the newest one leaves the state alone. Otherwise the error makes
    // the next reading count as changed, and the causes waiting on this topic are handed back.
    if (!(now < st.at)) {
      st.at = now;
      st.err = err;
      lost = std::move(st.pending);
      st.pending.clear();
    }
  }
  CausesLost(lost, true);
}

void Server::KeepLocked(TopicSend& s) {
  TopicState& st = *s.state;
  bool current = s.epoch == st.epoch;
  if (current && !s.answered) {
    // Renderings can finish out of order, so older bytes never replace newer ones.
    if (!st.raw || !(s.now < st.raw_at)) {
      st.raw = s.raw;
      st.raw_at = s.now;
      st.raw_rev = s.rev;
    }
    if (st.at == s.now) st.err.reset();
  }
  bool newest = current && !s.answered && st.at == s.now;
  if (newest) {
    // The newest reading also answers the causes that earlier sends left waiting.
    s.causes.insert(s.causes.end(), st.pending.begin(), st.pending.end());
    st.pending.clear();
  } else if (!s.causes.empty()) {
    if (current && !st.err && st.raw && st.raw_at == st.at) {
      // This send was overtaken, but the bytes of the newest reading are already kept and can
      // answer its causes.
      s.from = KeptBytes{st.raw, st.raw_at, st.raw_rev};
    } else if (!current || st.err) {
      s.lost = std::move(s.causes);
      s.causes.clear();
    } else {
      // A newer reading is decided but not yet rendered, so the causes wait for it. If readings 10
      // and 11 are both decided and 10 is kept first, its causes stay here until 11 is kept.
      st.pending.insert(st.pending.end(), s.causes.begin(), s.causes.end());
      s.causes.clear();
    }
  }
  // An answer to a cause goes to every subscriber, not just to those who were owed the topic.
  if (!s.causes.empty()) s.only.reset();
  s.recipients.reserve(clients_.size());
  for (const auto& c : clients_) {
    if (!s.only || s.only->contains(c.get())) s.recipients.push_back(c);
  }
}

void Server::Send(const TopicSend& s) {
  int level = PatchLevel(s.topic);
  auto subscribed = [&](Client& c) {
    kesh::MutexLock lock(c.mu);
    return c.topics.contains(s.topic);
  };
  auto takes_patches = [&](Client& c) {
    return level > 0 && level <= c.proto.load(std::memory_order_relaxed);
  };

  if (!s.causes.empty()) {
    Time at = s.now;
    int64_t rev = s.rev;
    int64_t base = s.base;
    Bytes tail;
    Bytes patch_tail = s.patch_tail;
    if (s.from) {
      at = s.from->at;
      rev = s.from->rev;
      base = rev;
      tail = s.from->raw;
      // The send's own patch belongs to the overtaken reading, so a new one without records is
      // made from the kept bytes, and only if some recipient takes patches.
      patch_tail.reset();
      bool any = false;
      for (const auto& c : s.recipients) any = any || takes_patches(*c);
      if (any) {
        Result<std::optional<std::string>> t = PatchTailOf(s.topic, *s.from->raw, PatchPlan{});
        if (t && *t) patch_tail = MakeBytes(std::move(**t));
      }
    } else {
      if (!s.raw) return;
      tail = s.raw;
    }
    // Each cause gets its own line per subscriber, so 2 causes and 3 subscribers make 6 lines; the
    // data bytes are shared between them.
    for (const std::string& cause : s.causes) {
      Bytes head = MakeBytes(wire::UpdateHead(at, s.topic, rev, cause));
      Bytes patch_head;
      if (patch_tail) patch_head = MakeBytes(PatchHead(at, s.topic, base, rev, cause));
      for (const auto& c : s.recipients) {
        if (!subscribed(*c)) continue;
        Outbound e;
        e.topic = s.topic;
        e.at = at;
        e.line = head;
        e.tail = tail;
        e.close_tail = true;
        e.caused = true;
        e.rev = rev;
        e.base = base;
        if (patch_head && takes_patches(*c)) {
          e.patch = patch_head;
          e.patch_tail = patch_tail;
        }
        c->out.Enqueue(std::move(e));
      }
    }
    return;
  }

  if (s.answered || !s.line) return;
  for (const auto& c : s.recipients) {
    if (!subscribed(*c)) continue;
    bool takes = takes_patches(*c);
    // A patch client holds the topic already; a heartbeat or owed
    // rendering would only resend what it has.
    if (s.refresh && takes) continue;
    Outbound e;
    e.topic = s.topic;
    e.at = s.now;
    e.line = s.line;
    e.tail = s.raw;
    e.close_tail = true;
    e.rev = s.rev;
    e.base = s.base;
    if (takes && s.patch_head) {
      e.patch = s.patch_head;
      e.patch_tail = s.patch_tail;
    }
    c->out.Enqueue(std::move(e));
  }
}

void Server::CausesLost(const std::vector<std::string>& causes, bool retry) {
  if (causes.empty()) return;
  if (retry && OnCausesLost) {
    Log(fmt::format("kesh: {} click(s) not answered by this publish; asked of a full build",
                    causes.size()));
    OnCausesLost(causes);
    return;
  }
  Log(fmt::format("kesh: {} click(s) could not be answered: {}", causes.size(), FormatV(causes)));
}

void Server::Resync(Client& c, const std::vector<std::string>& topics) {
  c.out.ForgetHeld(topics);
  Time now = Now();
  std::vector<bool> subscribed;
  {
    kesh::MutexLock lock(c.mu);
    for (const std::string& t : topics) subscribed.push_back(c.topics.contains(t));
  }
  std::vector<Outbound> lines;
  kesh::MutexLock lock(mu_);
  for (size_t i = 0; i < topics.size(); ++i) {
    if (!subscribed[i]) continue;
    auto it = held_.find(topics[i]);
    if (it == held_.end()) continue;
    const TopicState& st = *it->second;
    // A topic whose bytes were let go or whose last reading failed is left out.
    if (!st.raw || st.err) continue;
    wire::Envelope env;
    env.type = wire::kTypeUpdate;
    env.at = now;
    env.topic = topics[i];
    // The revision of the kept bytes, which may lag behind st.rev while a newer reading is being
    // rendered.
    env.rev = wire::Rev::One(st.raw_rev);
    env.read_at = st.raw_at;
    Outbound e;
    e.topic = topics[i];
    e.at = st.raw_at;
    e.rev = st.raw_rev;
    e.line = MakeBytes(wire::LineOf(*st.raw, env));
    lines.push_back(std::move(e));
  }
  // Taken before mu_ is released, as in Publish, so a newer update cannot be queued ahead of these
  // older bytes.
  kesh::MutexLock send_lock(send_mu_);
  lock.Unlock();
  for (Outbound& e : lines) c.out.Enqueue(std::move(e));
}

}  // namespace kesh::server
