#include "workbridge/liveness.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kesh::workbridge {

Duration SessionPicture::Silence::At(Time now) const {
  if (!measured) return fixed;
  const Duration q = std::min(cap, now) - last;
  return q < Duration::zero() ? Duration::zero() : q;
}

bool SessionPicture::SameStateLocked(const registry::State& st, const registry::Inputs& in) {
  // The walk below keeps every decision of the same records and inputs but
  // for the clock: the ended stay ended, the silent ones are measured again
  // until one reaches the threshold, and those with a process are decided
  // again.
  if (memo_.st.get() != &st || !memo_.in || !registry::SameDecideInputsButPIDs(*memo_.in, in) ||
      memo_.in->RecoveredPID != in.RecoveredPID || memo_.owners != in.PIDOwner || in.Now >= memo_.crossing) {
    return false;
  }
  const registry::Probe probe = memo_.probed.empty() ? registry::Probe{} : registry::PassProbe();
  std::vector<registry::End> again;
  again.reserve(memo_.probed.size());
  for (const auto& [it, s] : memo_.probed) {
    registry::End e = registry::DecideProbing(*s, in, probe);
    if (e.Ended != it->second.Ended) return false;
    again.push_back(std::move(e));
  }
  memo_.in = in;
  live_set_decided_.fetch_add(static_cast<int64_t>(again.size()));
  std::unique_lock ended_lock(ended_mu_);
  now_ = in.Now;
  for (size_t i = 0; i < again.size(); ++i) {
    auto& [it, s] = memo_.probed[i];
    if (auto q = quiet_->find(it->first); q != quiet_->end()) q->second.fixed = again[i].Quiet;
    it->second = std::move(again[i]);
  }
  return true;
}

void SessionPicture::RememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in) {
  if (!st) return;
  std::lock_guard memo_lock(memo_.mu);
  if (SameStateLocked(*st, in)) return;
  memo_.probed.clear();
  memo_.crossing = Time::max();
  // The watch clock's cap per runtime: the Since of its unreadable source.
  std::map<std::string, Time, std::less<>> caps;
  auto cap_of = [&](const registry::Session& s) {
    auto it = caps.find(s.Runtime);
    if (it == caps.end()) {
      const registry::Source* src = in.SourceFor(s);
      const bool capped = src != nullptr && src->unreadable() && !IsZero(src->Since);
      it = caps.emplace(s.Runtime, capped ? src->Since : Time::max()).first;
    }
    return it->second;
  };
  const bool reuse = memo_.st && memo_.in && registry::SameDecideInputsButPIDs(*memo_.in, in);
  std::set<std::string> moved;
  std::set<registry::PidClaim> moved_claims;
  if (reuse) {
    for (std::string& id : registry::RecoveredMoved(memo_.in->RecoveredPID, in.RecoveredPID))
      moved.insert(std::move(id));
    for (const auto& [claim, owner] : in.PIDOwner) {
      auto it = memo_.owners.find(claim);
      if (it == memo_.owners.end() || it->second != owner) moved_claims.insert(claim);
    }
    for (const auto& [claim, _] : memo_.owners)
      if (!in.PIDOwner.contains(claim)) moved_claims.insert(claim);
  }

  // The decisions are brought forward in place; the published maps are made
  // anew only when what they hold can have moved: the ended map with a
  // record or the set of sessions, the live set with an end. Silences move
  // every time and are set in the live ones' order.
  std::map<std::string, registry::End>& ends = memo_.ends;
  bool records_moved = !memo_.st;
  bool live_moved = !memo_.st;
  std::vector<Silence> quiet_now;
  quiet_now.reserve(ends.size());
  const registry::Probe probe = registry::PassProbe();
  int64_t decided = 0;
  // Every map here is ordered by session id: walk the previous ones in step.
  auto prev_it = ends.begin();
  auto drop_until = [&](auto stop) {
    while (prev_it != ends.end() && stop(prev_it->first)) {
      if (!prev_it->second.Ended) live_moved = true;
      records_moved = true;
      prev_it = ends.erase(prev_it);
    }
  };
  auto was_it = memo_.st ? memo_.st->Sessions.begin() : st->Sessions.end();
  const auto was_end = memo_.st ? memo_.st->Sessions.end() : st->Sessions.end();
  for (const auto& [id, s] : st->Sessions) {
    if (!s) continue;
    drop_until([&](const std::string& k) { return k < id; });
    registry::End* prev = prev_it != ends.end() && prev_it->first == id ? &prev_it->second : nullptr;
    bool same_record = false;
    if (memo_.st) {
      while (was_it != was_end && was_it->first < id) ++was_it;
      same_record = was_it != was_end && was_it->first == id && was_it->second.get() == s.get();
    }
    if (!same_record) records_moved = true;
    bool reusable = reuse && prev != nullptr && same_record && !moved.contains(id);
    if (reusable && (s->PID >= 1 || !in.RecoveredPID.empty())) {
      if (std::optional<registry::PidClaim> claim = registry::ClaimOf(*s, in.RecoveredPID);
          claim && claim->PID >= 1)
        reusable = !moved_claims.contains(*claim);
    }
    registry::End e;
    if (reusable && prev->Ended) {
      e = *prev;
    } else {
      bool kept = false;
      if (reusable) std::tie(e, kept) = registry::Requiet(*s, in, *prev);
      if (!kept) {
        e = registry::DecideProbing(*s, in, probe);
        ++decided;
      }
    }
    if (prev == nullptr) {
      live_moved = live_moved || !e.Ended;
      prev_it = ends.emplace_hint(prev_it, id, std::move(e));
    } else {
      live_moved = live_moved || prev->Ended != e.Ended;
      *prev = std::move(e);
    }
    if (const registry::End& d = prev_it->second; !d.Ended) {
      Silence q{.fixed = d.Quiet};
      if (d.PIDKnown) {
        memo_.probed.emplace_back(prev_it, s.get());
      } else {
        q.measured = true;
        q.last = d.LastActivity;
        q.cap = cap_of(*s);
        if (in.EndAfterS > 0 && q.cap >= q.last + in.endAfter())
          memo_.crossing = std::min(memo_.crossing, q.last + in.endAfter());
      }
      quiet_now.push_back(q);
    }
    ++prev_it;
  }
  drop_until([](const std::string&) { return true; });

  std::shared_ptr<const IdMap<SessionEnd>> ended;
  if (records_moved) {
    auto m = std::make_shared<IdMap<SessionEnd>>();
    for (const auto& [id, s] : st->Sessions)
      if (s && s->RuntimeReportedEnd()) m->emplace_hint(m->end(), id, SessionEnd{s->EndedAt, s->EndReason});
    ended = std::move(m);
  }
  // Only writers, each under memo_.mu, change quiet_: it is read here
  // without the end maps' lock.
  if (!quiet_ || quiet_->size() != quiet_now.size()) live_moved = true;
  std::shared_ptr<const IdSet> live;
  std::shared_ptr<IdMap<Silence>> quiet;
  if (live_moved) {
    auto l = std::make_shared<IdSet>();
    quiet = std::make_shared<IdMap<Silence>>();
    size_t i = 0;
    for (const auto& [id, e] : ends) {
      if (e.Ended) continue;
      l->insert(l->end(), id);
      quiet->emplace_hint(quiet->end(), id, quiet_now[i++]);
    }
    live = std::move(l);
  }
  memo_.st = std::move(st);
  memo_.in = in;
  memo_.owners = in.PIDOwner;
  live_set_decided_.fetch_add(decided);
  std::unique_lock ended_lock(ended_mu_);
  now_ = in.Now;
  if (ended) ended_ = std::move(ended);
  if (live) {
    live_ = std::move(live);
    quiet_ = std::move(quiet);
  } else {
    // The same live sessions: only their silences move, read under this lock.
    size_t i = 0;
    for (auto& [id, q] : *quiet_) q = quiet_now[i++];
  }
}

void SessionPicture::RememberCapped(const wire::Sessions* topic) {
  if (topic == nullptr) return;
  auto capped = std::make_shared<IdSet>();
  for (const wire::Session& s : topic->sessions)
    if (IsZero(s.ended_at) && s.status.state == "capped") capped->insert(s.id);
  std::unique_lock lock(capped_mu_);
  capped_ = std::move(capped);
}

void SessionPicture::RememberCodexPaths(std::shared_ptr<const codexPathThreads> paths) {
  std::unique_lock lock(capped_mu_);
  codex_paths_ = std::move(paths);
}

std::optional<codexPathThread> SessionPicture::CodexPathThread(std::string_view key) const {
  std::shared_lock lock(capped_mu_);
  if (!codex_paths_) return std::nullopt;
  auto it = codex_paths_->find(key);
  if (it == codex_paths_->end()) return std::nullopt;
  return it->second;
}

bool SessionPicture::ObservedCapped(std::string_view id) const {
  std::shared_lock lock(capped_mu_);
  return capped_ && capped_->contains(id);
}

std::optional<work::SessionEnd> SessionPicture::SessionEnded(std::string_view id) const {
  std::shared_lock lock(ended_mu_);
  if (!ended_) return std::nullopt;
  auto it = ended_->find(id);
  if (it == ended_->end()) return std::nullopt;
  return work::SessionEnd{it->second.at, it->second.reason};
}

bool SessionPicture::SessionLive(std::string_view id) const {
  std::shared_lock lock(ended_mu_);
  return live_ && live_->contains(id);
}

std::optional<Duration> SessionPicture::SessionQuiet(std::string_view id) const {
  std::shared_lock lock(ended_mu_);
  if (!quiet_) return Duration{0};
  auto it = quiet_->find(id);
  if (it == quiet_->end()) return std::nullopt;
  return it->second.At(now_);
}

std::shared_ptr<const registry::State> SessionPicture::LastState() const {
  std::lock_guard lock(memo_.mu);
  return memo_.st;
}

std::optional<registry::Inputs> SessionPicture::LastInputs() const {
  std::lock_guard lock(memo_.mu);
  return memo_.in;
}

bool SessionPicture::SessionSeen(std::string_view id) const {
  std::shared_ptr<const registry::State> st = LastState();
  return !st || st->FindSession(std::string(id)) != nullptr;
}

WorkHooks SessionPicture::Hooks() const {
  WorkHooks h;
  h.ObservedCapped = [this](std::string_view id) { return ObservedCapped(id); };
  h.SessionEnded = [this](std::string_view id) { return SessionEnded(id); };
  h.SessionLive = [this](std::string_view id) { return SessionLive(id); };
  h.SessionQuiet = [this](std::string_view id) { return SessionQuiet(id); };
  h.SessionSeen = [this](std::string_view id) { return SessionSeen(id); };
  // The hold judge has no look yet: its own word for that, never a guess.
  h.SessionVerdicts = [](const std::vector<std::string>& ids) {
    std::map<std::string, work::Verdict> out;
    for (const std::string& id : ids) out[id] = work::Verdict{.State = "no_verdict"};
    return out;
  };
  h.HelperVerdicts = [](const std::vector<work::SlotRef>& slots) {
    std::map<std::string, work::Verdict> out;
    for (const work::SlotRef& s : slots) out[s.ID] = work::Verdict{.State = "no_verdict"};
    return out;
  };
  return h;
}

}  // namespace kesh::workbridge
