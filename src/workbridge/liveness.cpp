#include "workbridge/liveness.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kesh::workbridge {

Duration SessionPicture::Silence::At(Time now) const {
  if (!measured()) return Duration(v);
  const Time until = std::min(cap, now);
  // Not yet reached, or capped before it: no silence (and no difference
  // taken across the clock's whole range).
  if (until <= last()) return Duration::zero();
  return until - last();
}

namespace {

template <class Row>
const Row* FindRow(const std::vector<Row>& rows, std::string_view id) {
  auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const Row& r, std::string_view k) { return r.id < k; });
  return it != rows.end() && it->id == id ? &*it : nullptr;
}

}  // namespace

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
  for (const Probed& p : memo_.probed) {
    registry::End e = registry::DecideProbing(*p.s, in, probe);
    if (e.Ended != memo_.ends[p.row].Ended()) return false;
    again.push_back(std::move(e));
  }
  memo_.in = in;
  live_set_decided_.fetch_add(static_cast<int64_t>(again.size()));
  std::unique_lock ended_lock(ended_mu_);
  now_ = in.Now;
  for (size_t i = 0; i < again.size(); ++i) {
    const Probed& p = memo_.probed[i];
    pub_->live[p.live].q = Silence::Fixed(again[i].Quiet);
    memo_.ends[p.row].set(Decision{.Ended = again[i].Ended,
                                   .PIDKnown = again[i].PIDKnown,
                                   .Quiet = again[i].Quiet,
                                   .LastActivity = again[i].LastActivity});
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

  // The decisions are brought forward; the published rows are made anew
  // when the records, the set of sessions or an end can have moved.
  // Silences move every time and are set in the live ones' order.
  const std::vector<MemoRow>& was = memo_.ends;
  std::vector<MemoRow> ends;
  ends.reserve(st->Sessions.size());
  bool records_moved = !memo_.st;
  bool live_moved = !memo_.st;
  std::vector<Silence> quiet_now;
  quiet_now.reserve(was.size());
  const registry::Probe probe = registry::PassProbe();
  int64_t decided = 0;
  // Every list here is ordered by session id: walk the previous ones in step.
  auto prev_it = was.begin();
  auto drop_until = [&](auto stop) {
    while (prev_it != was.end() && stop(prev_it->id())) {
      if (!prev_it->Ended()) live_moved = true;
      records_moved = true;
      ++prev_it;
    }
  };
  auto was_it = memo_.st ? memo_.st->Sessions.begin() : st->Sessions.end();
  const auto was_end = memo_.st ? memo_.st->Sessions.end() : st->Sessions.end();
  for (const auto& [id, s] : st->Sessions) {
    if (!s) continue;
    drop_until([&](std::string_view k) { return k < id; });
    const std::optional<Decision> prev_d =
        prev_it != was.end() && prev_it->id() == id ? std::optional<Decision>(prev_it->d()) : std::nullopt;
    const Decision* prev = prev_d ? &*prev_d : nullptr;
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
    Decision d;
    if (reusable && prev->Ended) {
      d = *prev;
    } else {
      registry::End e;
      bool kept = false;
      // Only an open decision resting on silence is measured again, and
      // that reads no more of it than is kept.
      if (reusable)
        std::tie(e, kept) = registry::Requiet(
            *s, in, registry::End{.PIDKnown = prev->PIDKnown, .Quiet = prev->Quiet, .LastActivity = prev->LastActivity});
      if (!kept) {
        e = registry::DecideProbing(*s, in, probe);
        ++decided;
      }
      d = Decision{.Ended = e.Ended, .PIDKnown = e.PIDKnown, .Quiet = e.Quiet, .LastActivity = e.LastActivity};
    }
    if (prev == nullptr) {
      live_moved = live_moved || !d.Ended;
    } else {
      live_moved = live_moved || prev->Ended != d.Ended;
      ++prev_it;
    }
    ends.emplace_back(id, d);
    if (!d.Ended) {
      Silence q = Silence::Fixed(d.Quiet);
      if (d.PIDKnown) {
        memo_.probed.push_back(Probed{.row = ends.size() - 1, .live = quiet_now.size(), .s = s.get()});
      } else {
        const Time cap = cap_of(*s);
        q = Silence::Measured(d.LastActivity, cap);
        if (in.EndAfterS > 0 && cap >= d.LastActivity + in.endAfter())
          memo_.crossing = std::min(memo_.crossing, d.LastActivity + in.endAfter());
      }
      quiet_now.push_back(q);
    }
  }
  drop_until([](std::string_view) { return true; });

  // Only writers, each under memo_.mu, replace pub_: it is read here
  // without the end maps' lock. Rows made anew for every new state, so no
  // earlier state is kept alive for its ids.
  if (!pub_ || pub_->live.size() != quiet_now.size()) live_moved = true;
  std::shared_ptr<Published> pub;
  if (live_moved || records_moved || pub_->st != st) {
    pub = std::make_shared<Published>();
    pub->st = st;
    for (const auto& [id, s] : st->Sessions)
      if (s && s->RuntimeReportedEnd()) pub->ended.push_back(EndedRow{id, s.get()});
    pub->ended.shrink_to_fit();
    pub->live.reserve(quiet_now.size());
    size_t i = 0;
    for (const MemoRow& r : ends)
      if (!r.Ended()) pub->live.push_back(LiveRow{r.id(), quiet_now[i++]});
  }
  memo_.ends = std::move(ends);
  memo_.st = std::move(st);
  memo_.in = in;
  memo_.owners = in.PIDOwner;
  live_set_decided_.fetch_add(decided);
  std::unique_lock ended_lock(ended_mu_);
  now_ = in.Now;
  if (pub) {
    pub_ = std::move(pub);
  } else {
    // The same state and live sessions: only their silences move, read
    // under this lock.
    size_t i = 0;
    for (LiveRow& r : pub_->live) r.q = quiet_now[i++];
  }
}

void SessionPicture::RememberCapped(const wire::Sessions* topic) {
  if (topic == nullptr) return;
  auto capped = std::make_shared<IdSet>();
  for (const wire::Session& s : topic->sessions)
    if (IsZero(s.ended_at) && s.status.state == "capped") capped->insert(s.id.str());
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
  if (!pub_) return std::nullopt;
  const EndedRow* r = FindRow(pub_->ended, id);
  if (r == nullptr) return std::nullopt;
  return work::SessionEnd{r->s->EndedAt, r->s->EndReason};
}

bool SessionPicture::SessionLive(std::string_view id) const {
  std::shared_lock lock(ended_mu_);
  return pub_ && FindRow(pub_->live, id) != nullptr;
}

std::optional<Duration> SessionPicture::SessionQuiet(std::string_view id) const {
  std::shared_lock lock(ended_mu_);
  if (!pub_) return Duration{0};
  const LiveRow* r = FindRow(pub_->live, id);
  if (r == nullptr) return std::nullopt;
  return r->q.At(now_);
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
