#include "workbridge/liveness.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kesh::workbridge {

void SessionPicture::RememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in) {
  if (!st) return;
  std::lock_guard memo_lock(memo_.mu);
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

  std::map<std::string, registry::End> ends;
  auto ended = std::make_shared<IdMap<SessionEnd>>();
  auto live = std::make_shared<IdSet>();
  auto quiet = std::make_shared<IdMap<Duration>>();
  const registry::Probe probe = registry::PassProbe();
  int64_t decided = 0;
  // Every map here is ordered by session id: walk the previous ones in step.
  auto prev_it = memo_.ends.begin();
  const auto prev_end = memo_.ends.end();
  auto was_it = memo_.st ? memo_.st->Sessions.begin() : st->Sessions.end();
  const auto was_end = memo_.st ? memo_.st->Sessions.end() : st->Sessions.end();
  for (const auto& [id, s] : st->Sessions) {
    if (!s) continue;
    if (s->RuntimeReportedEnd()) ended->emplace_hint(ended->end(), id, SessionEnd{s->EndedAt, s->EndReason});
    while (prev_it != prev_end && prev_it->first < id) ++prev_it;
    const registry::End* prev = prev_it != prev_end && prev_it->first == id ? &prev_it->second : nullptr;
    bool reusable = reuse && prev != nullptr && !moved.contains(id);
    if (reusable) {
      while (was_it != was_end && was_it->first < id) ++was_it;
      reusable = was_it != was_end && was_it->first == id && was_it->second.get() == s.get();
    }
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
    if (!e.Ended) {
      live->insert(live->end(), id);
      quiet->emplace_hint(quiet->end(), id, e.Quiet);
    }
    ends.emplace_hint(ends.end(), id, std::move(e));
  }
  memo_.st = std::move(st);
  memo_.in = in;
  memo_.owners = in.PIDOwner;
  memo_.ends = std::move(ends);
  live_set_decided_.fetch_add(decided);
  std::unique_lock ended_lock(ended_mu_);
  ended_ = std::move(ended);
  live_ = std::move(live);
  quiet_ = std::move(quiet);
}

void SessionPicture::RememberCapped(const wire::Sessions* topic) {
  if (topic == nullptr) return;
  auto capped = std::make_shared<IdSet>();
  for (const wire::Session& s : topic->sessions)
    if (IsZero(s.ended_at) && s.status.state == "capped") capped->insert(s.id);
  std::unique_lock lock(capped_mu_);
  capped_ = std::move(capped);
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
  return it->second;
}

std::shared_ptr<const registry::State> SessionPicture::LastState() const {
  std::lock_guard lock(memo_.mu);
  return memo_.st;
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
